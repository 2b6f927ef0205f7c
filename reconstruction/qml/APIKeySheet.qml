import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Elomir.Publishing
import Elomir.Reconstruction

// The API key sheet: enter the key that links Elomirs to the user's account.
Popup {
    id: root

    required property ReconstructionPrimaryView screen

    parent: Overlay.overlay
    x: 0
    y: parent ? parent.height * 0.08 : 0
    width: parent ? parent.width : 390
    height: parent ? parent.height - y : 600
    modal: true
    closePolicy: Popup.NoAutoClose
    Overlay.modal: Rectangle { color: "#66000000" }
    background: Rectangle {
        radius: 12
        color: "white"
    }

    contentItem: ColumnLayout {
        spacing: 24
        Item { Layout.fillHeight: true }
        Text {
            Layout.fillWidth: true
            Layout.margins: 16
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: "Enter your API key below to link your Elomir account."
            font.pixelSize: 17
            color: "black"
        }
        TextField {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            padding: 16
            font.pixelSize: 17
            horizontalAlignment: TextInput.AlignHCenter
            placeholderText: "Enter your API key"
            text: root.screen.enteredAPIKey
            onTextEdited: root.screen.enteredAPIKey = text
            background: Rectangle {
                radius: 12
                color: "#f2f2f7"
                border.width: 1
                border.color: Qt.rgba(0.5, 0.5, 0.5, 0.2)
            }
        }
        Text {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            visible: root.screen.apiKeyEntryError.length > 0
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: root.screen.apiKeyEntryError
            font.pixelSize: 13
            color: "#ff3b30"
        }
        AbstractButton {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            padding: 16
            onClicked: root.screen.saveAPIKey()
            contentItem: Text {
                horizontalAlignment: Text.AlignHCenter
                text: "Save"
                font.pixelSize: 17
                color: "white"
            }
            background: Rectangle {
                radius: 12
                color: "#007aff"
            }
        }
        AbstractButton {
            Layout.alignment: Qt.AlignHCenter
            onClicked: root.screen.cancelAPIKeyEntry()
            contentItem: Text {
                text: "Cancel"
                font.pixelSize: 17
                color: "#8e8e93"
            }
            background: Item {}
        }
        Item { Layout.fillHeight: true }
    }
}
