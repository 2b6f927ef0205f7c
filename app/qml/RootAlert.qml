import QtQuick
import QtQuick.Controls

// A centred alert: bold title, optional message and one button.
Popup {
    id: root
    property string title
    property string message
    property string buttonTitle
    signal accepted()

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(270, parent ? parent.width - 40 : 270)
    modal: true
    closePolicy: Popup.NoAutoClose
    padding: 0
    background: Rectangle { color: "#f2f2f7"; radius: 14 }
    Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.4) }

    contentItem: Column {
        width: root.width
        Column {
            width: parent.width
            padding: 16
            spacing: 4
            Text {
                width: parent.width - 32
                text: root.title
                font.pixelSize: 17; font.bold: true
                wrapMode: Text.WordWrap
                horizontalAlignment: Text.AlignHCenter
            }
            Text {
                width: parent.width - 32
                visible: root.message !== ""
                text: root.message
                font.pixelSize: 13
                wrapMode: Text.WordWrap
                horizontalAlignment: Text.AlignHCenter
            }
        }
        Rectangle { width: parent.width; height: 1; color: "#c6c6c8" }
        Text {
            width: parent.width
            height: 44
            text: root.buttonTitle
            color: "#007aff"
            font.pixelSize: 17; font.bold: true
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            TapHandler { onTapped: root.accepted() }
        }
    }
}
