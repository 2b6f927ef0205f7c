import QtQuick
import Elomir.Controls

// The pass tutorial: the video, and over the camera the pass caption at its foot.
Item {
    id: root
    required property TutorialVideoView view

    PlayerViewForm {
        id: video
        view: root.view.playerView
        anchors { left: parent.left; right: parent.right; top: parent.top }
        height: parent.height - (root.view.isInReviewSheet ? 28 : 0)
        opacity: root.view.isShowing ? 1 : 0
        Behavior on opacity { NumberAnimation { duration: Motion.duration } }
    }
    Text {
        visible: root.view.showsCaption
        anchors { horizontalCenter: video.horizontalCenter; bottom: video.bottom; bottomMargin: 16 }
        text: root.view.caption
        color: "white"
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        font.pixelSize: 17; font.bold: true
        opacity: root.view.isShowing ? 1 : 0
        Behavior on opacity { NumberAnimation { duration: Motion.duration } }
    }
    Component.onCompleted: root.view.appear()
}
