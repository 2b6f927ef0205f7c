import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A platform-style alert: a bold title, an optional message and one button.
Popup {
    id: root

    property string title
    property string message
    // The catalogue's entry (AlertTexts::ok).
    property string buttonText: qsTrId("OK")
    signal accepted()

    anchors.centerIn: Overlay.overlay
    width: Math.min(parent ? parent.width - 80 : 270, 300)
    modal: true
    closePolicy: Popup.NoAutoClose
    padding: 0
    Overlay.modal: Rectangle { color: "#66000000" }
    background: Rectangle {
        radius: 14
        color: "#f2f2f7"
    }

    contentItem: ColumnLayout {
        spacing: 0
        Text {
            Layout.fillWidth: true
            Layout.topMargin: 20
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: root.title
            font.pixelSize: 17
            font.bold: true
            color: "black"
        }
        Text {
            Layout.fillWidth: true
            Layout.topMargin: 6
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            visible: root.message.length > 0
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: root.message
            font.pixelSize: 13
            color: "black"
        }
        Rectangle {
            Layout.fillWidth: true
            Layout.topMargin: 20
            implicitHeight: 1
            color: "#c6c6c8"
        }
        AbstractButton {
            Layout.fillWidth: true
            implicitHeight: 44
            onClicked: root.accepted()
            contentItem: Text {
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                text: root.buttonText
                font.pixelSize: 17
                font.bold: true
                color: "#007aff"
            }
            background: Item {}
        }
    }
}
