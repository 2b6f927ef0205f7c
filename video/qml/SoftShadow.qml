import QtQuick

// A soft shadow behind `target`: a few widening, fading plates (no blur effect on
// every platform we build for).
Item {
    id: root
    property Item target
    property real strength: 0.33
    property real blur: 4
    property real offsetY: 1
    property real cornerRadius: 0
    x: target ? target.x : 0
    y: target ? target.y : 0
    width: target ? target.width : 0
    height: target ? target.height : 0

    Repeater {
        model: 4
        Rectangle {
            required property int index
            readonly property real spread: (index + 1) * root.blur / 4
            x: -spread
            y: -spread + root.offsetY
            width: root.width + 2 * spread
            height: root.height + 2 * spread
            radius: spread + root.cornerRadius
            color: Qt.rgba(0, 0, 0, root.strength / 4)
        }
    }
}
