import QtQuick
import QtMultimedia
import Elomir.Shell

// Plays the player view's current item once and stays on its last frame.
Item {
    id: root
    required property PlayerView view

    MediaPlayer {
        id: player
        source: root.view.currentItem ? root.view.currentItem.url : ""
        loops: root.view.shouldLoop ? MediaPlayer.Infinite : 1
        videoOutput: output
    }
    VideoOutput {
        id: output
        anchors.fill: parent
        fillMode: VideoOutput.PreserveAspectFit
    }
    Connections {
        target: root.view
        function onPlayRequested() { player.play() }
    }
    Component.onCompleted: root.view.update()
}
