import QtQuick

// A circular spinner of eight fading bars, in `color`.
Item {
    id: root
    property color color: "black"
    property bool running: true
    implicitWidth: 24
    implicitHeight: 24

    Item {
        id: bars
        anchors.fill: parent
        Repeater {
            model: 8
            Rectangle {
                required property int index
                x: bars.width / 2 - width / 2
                y: 0
                width: Math.max(2, bars.width / 10)
                height: bars.height * 0.3
                radius: width / 2
                color: root.color
                opacity: 0.25 + 0.75 * index / 7
                transform: Rotation { origin.x: width / 2; origin.y: bars.height / 2; angle: index * 45 }
            }
        }
        RotationAnimator on rotation {
            running: root.running && root.visible
            from: 0; to: 360
            duration: 1000
            loops: Animation.Infinite
        }
    }
}
