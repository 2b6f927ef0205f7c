import QtQuick

// The root screen's busy indicator: a spinner centred on the screen, black on light
// screens and white on dark ones.
Item {
    id: root
    property bool dark: false
    anchors.fill: parent

    Spinner {
        anchors.centerIn: parent
        width: 36
        height: 36
        color: root.dark ? "white" : "black"
        Accessible.role: Accessible.Indicator
        Accessible.name: "Busy"
    }
}
