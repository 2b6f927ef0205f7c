import QtQuick
import QtQuick.Shapes

// The "ARButton" symbol: a cube in outline.
Shape {
    id: root
    property color color: "white"
    implicitWidth: 30
    implicitHeight: 30

    ShapePath {
        strokeColor: root.color
        strokeWidth: 2
        fillColor: "transparent"
        joinStyle: ShapePath.RoundJoin
        capStyle: ShapePath.RoundCap
        startX: 15; startY: 4
        PathLine { x: 25; y: 9.5 }
        PathLine { x: 25; y: 20.5 }
        PathLine { x: 15; y: 26 }
        PathLine { x: 5; y: 20.5 }
        PathLine { x: 5; y: 9.5 }
        PathLine { x: 15; y: 4 }
        PathMove { x: 5; y: 9.5 }
        PathLine { x: 15; y: 15 }
        PathLine { x: 25; y: 9.5 }
        PathMove { x: 15; y: 15 }
        PathLine { x: 15; y: 26 }
    }
}
