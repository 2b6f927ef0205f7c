import QtQuick
import QtQuick.Controls
import Elomir.App

// The application's one window; its only content is the root screen.
ApplicationWindow {
    id: window
    required property ContentView contentView
    // The keys of the simulated phone, when the user holds it (PhoneControls); else null.
    property QtObject phoneControls: null
    width: 390
    height: 844
    visible: true
    title: "Elomir Capture"
    color: contentView.darkColorScheme ? "black" : "white"

    ContentViewForm {
        anchors.fill: parent
        view: window.contentView
        Component.onCompleted: window.contentView.appear()
    }

    Rectangle {
        objectName: "phoneKeys"
        visible: window.phoneControls !== null && window.phoneControls.guideShown
        anchors.left: parent.left
        anchors.bottom: parent.bottom
        anchors.margins: 8
        anchors.bottomMargin: 150
        width: keyColumn.implicitWidth + 16
        height: keyColumn.implicitHeight + 12
        radius: 6
        color: Qt.rgba(0, 0, 0, 0.55)

        Column {
            id: keyColumn
            anchors.centerIn: parent
            Repeater {
                model: window.phoneControls ? window.phoneControls.keyLines : []
                Text {
                    required property string modelData
                    text: modelData
                    color: "white"
                    font.pixelSize: 11
                }
            }
        }
    }
}
