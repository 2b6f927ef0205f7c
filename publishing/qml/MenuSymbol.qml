import QtQuick
import QtQuick.Shapes

// A context menu symbol, drawn after the platform symbol of the same name.
Shape {
    id: root

    property string name
    property color color: "black"
    readonly property string path: paths[name] ?? ""
    readonly property var paths: ({
        "square.and.arrow.down": "M8 8 H5 V20 H17 V8 H14 M11 2 V14 M7.5 10.5 L11 14 L14.5 10.5",
        "square.and.arrow.up": "M8 8 H5 V20 H17 V8 H14 M11 14 V2 M7.5 5.5 L11 2 L14.5 5.5",
        "cloud": "M6.5 17 H16.5 A3.5 3.5 0 0 0 16.2 10 A5.5 5.5 0 0 0 5.6 10.6 A3.2 3.2 0 0 0 6.5 17 Z",
        "cube": "M11 2 L19 6.5 V15.5 L11 20 L3 15.5 V6.5 Z M3 6.5 L11 11 L19 6.5 M11 11 V20",
        "megaphone": "M3 9 V13 H6 L16 18 V4 L6 9 H3 M6 9 V13 M6.5 13.5 L8 19 H10.5 L9.2 14.6 M18.5 9 V13",
        "gear": "M6 11 A5 5 0 1 0 16 11 A5 5 0 1 0 6 11 M9 11 A2 2 0 1 0 13 11 A2 2 0 1 0 9 11 M11 2 V6 M11 16 V20 M2 11 H6 M16 11 H20 M4.6 4.6 L7.5 7.5 M14.5 14.5 L17.4 17.4 M4.6 17.4 L7.5 14.5 M14.5 7.5 L17.4 4.6"
    })

    implicitWidth: 22
    implicitHeight: 22

    ShapePath {
        strokeColor: root.color
        strokeWidth: 1.8
        fillColor: "transparent"
        capStyle: ShapePath.RoundCap
        joinStyle: ShapePath.RoundJoin
        PathSvg { path: root.path }
    }
}
