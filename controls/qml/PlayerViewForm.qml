import QtQuick
import QtMultimedia
import Elomir.Controls

// Plays the player view's current item once and stays on its last frame; each frame goes
// through the item's filter (brightness or a stacked mask becomes transparency).
Item {
    id: root
    required property PlayerView view

    MediaPlayer {
        id: player
        source: root.view.currentItem ? root.view.currentItem.url : ""
        loops: root.view.shouldLoop ? MediaPlayer.Infinite : 1
        videoOutput: output.videoSink
    }
    PlayerViewOutput {
        id: output
        objectName: "playerOutput"
        anchors.fill: parent
        item: root.view.currentItem
        isTransparent: root.view.isTransparent
        Accessible.ignored: true
    }
    Connections {
        target: root.view
        function onPlayRequested() { player.play() }
    }
    Component.onCompleted: root.view.update()
}
