import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Elomir.Video

// The video screen's API key sheet: a card on the grouped background with the field,
// "Save"/"Update", the link to obtain a key and Cancel.
Popup {
    id: root

    required property VideoCaptureView view

    parent: Overlay.overlay
    x: 0
    y: 0
    width: parent ? parent.width : 390
    height: parent ? parent.height : 844
    modal: true
    closePolicy: Popup.NoAutoClose
    padding: 0
    background: Rectangle { color: "#f2f2f7" }

    contentItem: Item {
        SoftShadow {
            target: card
            strength: 0.1
            blur: 10
            offsetY: 5
            cornerRadius: 20
        }
        Rectangle {
            id: card
            anchors.centerIn: parent
            width: parent.width - 40
            height: content.implicitHeight + 48
            radius: 20
            color: "white"

            ColumnLayout {
                id: content
                anchors { left: parent.left; right: parent.right; top: parent.top; margins: 24 }
                spacing: 24
                Text {
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: "Enter your API key below to link your Elomir account and automatically save your codes to your dashboard."
                    font.pixelSize: 17
                    color: "black"
                }
                TextField {
                    Layout.fillWidth: true
                    padding: 10
                    font.pixelSize: 17
                    color: "black"
                    placeholderText: "Enter your API key"
                    placeholderTextColor: "#8e8e93"
                    text: root.view.enteredAPIKey
                    onTextEdited: root.view.enteredAPIKey = text
                    background: Rectangle {
                        radius: 6
                        color: "white"
                        border.width: 1
                        border.color: "#c6c6c8"
                    }
                }
                Text {
                    Layout.fillWidth: true
                    visible: root.view.apiKeyEntryError.length > 0
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: root.view.apiKeyEntryError
                    font.pixelSize: 15
                    color: "#ff3b30"
                }
                AbstractButton {
                    Layout.fillWidth: true
                    padding: 14
                    onClicked: root.view.saveAPIKeyTapped()
                    contentItem: Text {
                        horizontalAlignment: Text.AlignHCenter
                        text: root.view.apiKeySaveTitle
                        font.pixelSize: 17
                        font.weight: Font.DemiBold
                        color: "white"
                    }
                    background: Rectangle { radius: 12; color: "#007aff" }
                }
                AbstractButton {
                    Layout.fillWidth: true
                    padding: 14
                    onClicked: root.view.obtainAPIKeyTapped()
                    contentItem: Text {
                        horizontalAlignment: Text.AlignHCenter
                        text: "Obtain an API key"
                        font.pixelSize: 17
                        font.weight: Font.DemiBold
                        color: "#8e8e93"
                    }
                    background: Rectangle { radius: 12; color: Qt.rgba(0.56, 0.56, 0.58, 0.3) }
                }
                AbstractButton {
                    Layout.alignment: Qt.AlignHCenter
                    onClicked: root.view.apiKeySheetCancelTapped()
                    contentItem: Text {
                        text: "Cancel"
                        font.pixelSize: 17
                        color: "#8e8e93"
                    }
                    background: Item {}
                }
            }
        }
    }
}
