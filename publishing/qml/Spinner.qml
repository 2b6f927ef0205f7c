import QtQuick
import QtQuick.Shapes

// A small circular activity indicator.
Item {
    id: root
    property color color: "white"
    property bool running: true
    implicitWidth: 22
    implicitHeight: 22

    Shape {
        id: arc
        anchors.fill: parent
        ShapePath {
            strokeColor: root.color
            strokeWidth: 2.5
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            PathAngleArc {
                centerX: root.width / 2
                centerY: root.height / 2
                radiusX: root.width / 2 - 2
                radiusY: root.height / 2 - 2
                startAngle: 0
                sweepAngle: 270
            }
        }
        RotationAnimator on rotation {
            from: 0
            to: 360
            duration: 900
            loops: Animation.Infinite
            running: root.running && root.visible
        }
    }
}
