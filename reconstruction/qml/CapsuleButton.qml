import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A capsule-shaped button with a white bold title, an optional icon and spinner.
AbstractButton {
    id: root

    property color fill: "#8e8e93"
    property bool busy: false
    property url iconSource

    leftPadding: 20
    rightPadding: 20
    topPadding: 15
    bottomPadding: 15
    opacity: enabled ? 1.0 : 0.5

    contentItem: RowLayout {
        spacing: 0
        Image {
            Layout.preferredWidth: 30
            Layout.preferredHeight: 30
            Layout.rightMargin: 8
            visible: root.iconSource.toString().length > 0
            source: root.iconSource
            sourceSize: Qt.size(60, 60)
        }
        Text {
            text: root.text
            font.pixelSize: 17
            font.bold: true
            color: "white"
        }
        BusyIndicator {
            Layout.preferredWidth: 22
            Layout.preferredHeight: 22
            Layout.leftMargin: 10
            Layout.rightMargin: 10
            visible: root.busy
            running: root.busy
            palette.dark: "white"
        }
    }
    background: Rectangle {
        radius: height / 2
        color: root.fill
    }
}
