import QtQuick
import Elomir.Controls

// The review sheet's cancel button: a bold blue title with generous padding.
Text {
    id: root
    required property CancelButton button
    text: button.buttonLabel
    font.bold: true
    font.pixelSize: 17
    color: "#007aff"
    padding: 30
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: root.button.tap()
    TapHandler { onTapped: root.button.tap() }
}
