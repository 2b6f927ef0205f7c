import QtQuick
import QtQuick.Controls

// The root screen's busy indicator: a spinner centred on the screen, black on light
// screens and white on dark ones.
Item {
    id: root
    property bool dark: false
    anchors.fill: parent

    BusyIndicator {
        id: spinner
        anchors.centerIn: parent
        running: true
        width: 48
        height: 48
        palette.dark: root.dark ? "white" : "black"
    }
}
