import QtQuick

// Darkens the top and bottom edges: the gradient at the top and its mirror image at
// the bottom, each `frameHeight` high.
Item {
    id: root
    property Gradient gradient: Gradient {
        GradientStop { position: 0.0; color: Qt.rgba(0, 0, 0, 0.4) }
        GradientStop { position: 1.0; color: "transparent" }
    }
    property real frameHeight: 300
    anchors.fill: parent

    Rectangle {
        anchors { left: parent.left; right: parent.right; top: parent.top }
        height: root.frameHeight
        gradient: root.gradient
    }
    Rectangle {
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
        height: root.frameHeight
        gradient: root.gradient
        transform: Scale { origin.y: root.frameHeight / 2; yScale: -1 }
    }
}
