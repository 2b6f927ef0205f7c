import QtQuick
import QtQuick.Shapes

// The "xmark.octagon" symbol: an octagon with a cross.
Shape {
    id: root
    property color color: "#8e8e93"
    implicitWidth: 44
    implicitHeight: 44

    ShapePath {
        strokeColor: root.color
        strokeWidth: 3
        fillColor: "transparent"
        joinStyle: ShapePath.RoundJoin
        capStyle: ShapePath.RoundCap
        startX: 15; startY: 3
        PathLine { x: 29; y: 3 }
        PathLine { x: 41; y: 15 }
        PathLine { x: 41; y: 29 }
        PathLine { x: 29; y: 41 }
        PathLine { x: 15; y: 41 }
        PathLine { x: 3; y: 29 }
        PathLine { x: 3; y: 15 }
        PathLine { x: 15; y: 3 }
        PathMove { x: 16; y: 16 }
        PathLine { x: 28; y: 28 }
        PathMove { x: 28; y: 16 }
        PathLine { x: 16; y: 28 }
    }
}
