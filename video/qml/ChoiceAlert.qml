import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A platform-style alert with an action and a cancel button, stacked: the action on
// top, the bold cancel button under it.
Popup {
    id: root

    property string title
    property string message
    property string actionText
    // The catalogue's entry (AlertTexts::cancel).
    property string cancelText: qsTrId("Cancel (Alert)")
    signal actionTapped()
    signal cancelTapped()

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

    component AlertButton: AbstractButton {
        id: button
        property bool bold: false
        Layout.fillWidth: true
        implicitHeight: 44
        contentItem: Text {
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            text: button.text
            font.pixelSize: 17
            font.bold: button.bold
            color: "#007aff"
        }
        background: Item {}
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
        AlertButton {
            text: root.actionText
            onClicked: root.actionTapped()
        }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 1
            color: "#c6c6c8"
        }
        AlertButton {
            text: root.cancelText
            bold: true
            onClicked: root.cancelTapped()
        }
    }
}
