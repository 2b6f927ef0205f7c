import QtQuick
import QtQuick.Controls
import Elomir.App

// The application's one window; its only content is the root screen.
ApplicationWindow {
    id: window
    required property ContentView contentView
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
}
