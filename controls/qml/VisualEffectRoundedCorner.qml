import QtQuick

// The capture overlay's frosted text-button style: bold white subheadline on a dark
// translucent rounded plate.
Rectangle {
    id: root
    property alias text: label.text
    implicitWidth: label.implicitWidth
    implicitHeight: label.implicitHeight
    radius: 15
    color: Qt.rgba(0.11, 0.11, 0.12, 0.72)
    border.color: Qt.rgba(1, 1, 1, 0.12)

    Text {
        id: label
        anchors.fill: parent
        padding: 16
        font.pixelSize: 15
        font.bold: true
        color: "white"
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        Accessible.ignored: true
    }
}
