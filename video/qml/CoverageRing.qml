import QtQuick

// The take's coverage: 72 ticks around the object, lit once filmed, turned with the
// phone and tilted so the ring lies in front of the user; the hint above it once the
// tracker has every direction.
Column {
    id: root

    property var segments: []      // indices of the ticks drawn as covered
    property real deltaYaw: 0      // radians
    property bool complete: false
    readonly property int segmentCount: 72

    spacing: 8
    bottomPadding: 24

    Text {
        anchors.horizontalCenter: parent.horizontalCenter
        visible: root.complete
        text: "Continue filming from various angles..."
        font.pixelSize: 16
        color: "white"
        style: Text.Raised
        styleColor: Qt.rgba(0, 0, 0, 0.35)
        horizontalAlignment: Text.AlignHCenter
    }

    Item {
        id: frame
        anchors.horizontalCenter: parent.horizontalCenter
        width: 200
        height: 120
        transform: Rotation {
            origin.x: frame.width / 2
            origin.y: frame.height / 2
            axis { x: 1; y: 0; z: 0 }
            angle: 60
        }

        Item {
            id: ring
            anchors.fill: parent
            rotation: root.deltaYaw * 180 / Math.PI

            Repeater {
                model: root.segmentCount
                Rectangle {
                    id: tick
                    required property int index
                    x: ring.width / 2 - width / 2
                    y: ring.height / 2 - 60 - height / 2
                    width: 4
                    height: 12
                    radius: 2
                    color: "white"
                    opacity: root.segments.indexOf(tick.index) >= 0 ? 1.0 : 0.15
                    transform: Rotation {
                        origin.x: 2
                        origin.y: 66
                        angle: tick.index / root.segmentCount * 360 - 180
                    }
                }
            }
        }
    }
}
