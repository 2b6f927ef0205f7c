import QtQuick
import QtMultimedia
import Elomir.Shell

// Plays the player view's current item once and stays on its last frame; each frame's
// brightness becomes transparency (inverted to dark strokes where asked).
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
    ShaderEffect {
        anchors.fill: parent
        visible: root.view.isTransparent
        property variant source: ShaderEffectSource { sourceItem: output; hideSource: true; live: true }
        property real inverted: root.view.currentItem && root.view.currentItem.isInverted ? 1 : 0
        fragmentShader: "qrc:/Elomir/Shell/shaders/maskToAlpha.frag.qsb"
    }
    Connections {
        target: root.view
        function onPlayRequested() { player.play() }
    }
    Component.onCompleted: root.view.update()
}
