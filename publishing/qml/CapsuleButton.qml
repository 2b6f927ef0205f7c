import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A capsule-shaped button with a white bold title, an optional icon and spinner.
AbstractButton {
    id: root

    property color fill: "#8e8e93"
    property bool busy: false
    property Component symbol: null

    leftPadding: 20
    rightPadding: 20
    topPadding: 15
    bottomPadding: 15
    opacity: enabled ? 1.0 : 0.5

    contentItem: RowLayout {
        spacing: 0
        Loader {
            Layout.preferredWidth: 30
            Layout.preferredHeight: 30
            Layout.rightMargin: 8
            visible: root.symbol !== null
            sourceComponent: root.symbol
        }
        Text {
            text: root.text
            font.pixelSize: 17
            font.bold: true
            color: "white"
        }
        Spinner {
            Layout.leftMargin: 10
            Layout.rightMargin: 10
            visible: root.busy
            running: root.busy
        }
    }
    background: Rectangle {
        radius: height / 2
        color: root.fill
    }
}
