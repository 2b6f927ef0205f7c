import QtQuick
import QtQuick.Shapes

// The "photo" symbol: a framed picture of a hill under the sun.
Item {
    id: root
    property color color: "#8e8e93"
    implicitWidth: 22
    implicitHeight: 17

    Rectangle {
        anchors.fill: parent
        radius: 3
        color: "transparent"
        border.color: root.color
        border.width: 2
    }
    Rectangle {
        x: 5; y: 4
        width: 4; height: 4
        radius: 2
        color: root.color
    }
    Shape {
        anchors.fill: parent
        ShapePath {
            strokeWidth: 0
            fillColor: root.color
            startX: 3; startY: 14
            PathLine { x: 9; y: 8 }
            PathLine { x: 12; y: 11 }
            PathLine { x: 15; y: 7 }
            PathLine { x: 19; y: 14 }
            PathLine { x: 3; y: 14 }
        }
    }
}
