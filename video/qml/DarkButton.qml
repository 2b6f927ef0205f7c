import QtQuick
import QtQuick.Controls

// The video screen's text button over the camera picture: white text on a dark plate.
AbstractButton {
    id: root
    leftPadding: 14
    rightPadding: 14
    topPadding: 8
    bottomPadding: 8
    contentItem: Text {
        text: root.text
        font.pixelSize: 17
        color: "white"
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        radius: 10
        color: Qt.rgba(0, 0, 0, 0.6)
    }
}
