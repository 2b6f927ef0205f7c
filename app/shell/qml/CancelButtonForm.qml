import QtQuick
import Elomir.Shell

// The review sheet's cancel button: a bold blue title with generous padding.
Text {
    id: root
    required property CancelButton button
    text: button.buttonLabel
    font.bold: true
    font.pixelSize: 17
    color: "#007aff"
    padding: 30
    TapHandler { onTapped: root.button.tap() }
}
