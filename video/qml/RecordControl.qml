import QtQuick
import QtQuick.Shapes

// The record button: a faint ring, the red arc of the elapsed take from the top,
// and the red disc that shrinks while recording.
Item {
    id: root

    property real fraction: 0      // 0...1 of the take
    property bool recording: false
    signal tapped()

    implicitWidth: 75
    implicitHeight: 75

    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: "transparent"
        border.width: 4
        border.color: Qt.rgba(1, 1, 1, 0.3)
    }

    Shape {
        anchors.fill: parent
        visible: root.fraction > 0
        ShapePath {
            strokeColor: "#ff3b30"
            strokeWidth: 4
            fillColor: "transparent"
            capStyle: ShapePath.RoundCap
            PathAngleArc {
                centerX: root.width / 2
                centerY: root.height / 2
                radiusX: root.width / 2 - 2
                radiusY: root.height / 2 - 2
                startAngle: -90
                sweepAngle: Math.min(root.fraction, 1) * 360
            }
        }
    }

    Rectangle {
        anchors.centerIn: parent
        width: root.recording ? 28 : 68
        height: width
        radius: width / 2
        color: "#ff3b30"
    }

    TapHandler {
        onTapped: root.tapped()
    }
}
