import QtQuick
import QtQuick.Layouts
import Elomir.Shell
import Elomir.Guidance

// The controls and guidance over the camera feed.
Item {
    id: root
    required property CaptureOverlayView view
    readonly property color blue: "#007aff"

    Rectangle {
        anchors.fill: parent
        color: root.view.dimsBackground ? Qt.rgba(0, 0, 0, 0.5) : "transparent"
        Behavior on color { ColorAnimation { duration: 350 } }
    }

    // The feedback text sits under the controls.
    Column {
        anchors.centerIn: parent
        visible: root.view.showsFeedback
        rotation: root.view.orientationAngle * 180 / Math.PI
        Behavior on rotation { NumberAnimation { duration: 350 } }
        Item { width: 1; height: 130 }
        Text {
            text: root.view.feedbackView.text
            color: "white"
            font.pixelSize: 17; font.bold: true
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        anchors.leftMargin: 31
        anchors.rightMargin: 31
        spacing: 20
        enabled: root.view.acceptsTouches

        RowLayout {
            Layout.fillWidth: true
            VisualEffectRoundedCorner {
                text: root.view.cancelButton.label
                opacity: root.view.cancelOpacity
                enabled: root.view.cancelEnabled
                TapHandler { onTapped: root.view.cancelButton.tap() }
            }
            Item { Layout.fillWidth: true }
            VisualEffectRoundedCorner {
                text: root.view.nextButton.label
                opacity: root.view.nextOpacity
                enabled: root.view.nextEnabled
                TapHandler { onTapped: root.view.nextButton.tap() }
            }
        }

        Item { Layout.fillWidth: true; Layout.fillHeight: true }

        Loader {
            Layout.fillWidth: true
            Layout.preferredHeight: root.view.tutorialMaximumHeight
            active: root.view.middle === CaptureOverlayView.Tutorial && root.view.tutorialVideo !== null
            visible: active
            sourceComponent: TutorialVideoViewForm { view: root.view.tutorialVideo }
        }

        Column {
            Layout.alignment: Qt.AlignHCenter
            visible: root.view.middle === CaptureOverlayView.Guidance && root.view.guidanceView !== null
                     && root.view.guidanceView.showsInstruction
            spacing: 20
            Text {
                width: Math.min(root.width - 62, root.view.guidanceView ? root.view.guidanceView.maximumTextWidth : 360)
                text: root.view.guidanceView ? root.view.guidanceView.title : ""
                color: "white"; font.pixelSize: 28; font.bold: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
            }
            Text {
                width: Math.min(root.width - 62, root.view.guidanceView ? root.view.guidanceView.maximumTextWidth : 360)
                text: root.view.guidanceView ? root.view.guidanceView.instruction : ""
                color: "white"; font.pixelSize: 16; font.bold: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
            }
        }

        Item { Layout.fillWidth: true; Layout.fillHeight: true }

        RowLayout {
            Layout.fillWidth: true
            opacity: root.view.bottomBarOpacity
            Item {
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                implicitHeight: counter.implicitHeight
                Column {
                    id: counter
                    visible: root.view.showsImageCounter
                    rotation: root.view.orientationAngle * 180 / Math.PI
                    spacing: 8
                    Text { anchors.horizontalCenter: parent.horizontalCenter; text: "\u25A3"; color: root.view.numOfImagesButton.color; font.pixelSize: 18 }
                    Text {
                        text: root.view.numOfImagesButton.text
                        color: root.view.numOfImagesButton.color
                        font.pixelSize: 13; font.bold: true
                    }
                }
            }
            Rectangle {
                visible: root.view.showsCaptureButton
                Layout.bottomMargin: 50
                implicitWidth: captureLabel.implicitWidth + 50
                implicitHeight: captureLabel.implicitHeight + 40
                radius: height / 2
                color: root.blue
                Text {
                    id: captureLabel
                    anchors.centerIn: parent
                    text: root.view.captureButton.label
                    color: "white"; font.pixelSize: 17; font.bold: true
                }
                TapHandler { onTapped: root.view.captureButton.tap() }
            }
            Item {
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                implicitHeight: 60
                Column {
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    visible: root.view.rightControl === CaptureOverlayView.Help
                    spacing: 10
                    Text { anchors.horizontalCenter: parent.horizontalCenter; text: "?"; color: "white"; font.pixelSize: 22; font.bold: true
                        Rectangle { anchors.centerIn: parent; width: 26; height: 26; radius: 13; color: "transparent"; border.color: "white"; border.width: 2 } }
                    Text { text: root.view.helpButton.label; color: "white"; opacity: 0.7; font.pixelSize: 13 }
                    TapHandler { onTapped: root.view.helpButton.tap() }
                }
                Rectangle {
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    visible: root.view.rightControl === CaptureOverlayView.ManualShot
                    width: 44; height: 44; radius: 22
                    color: "transparent"
                    border.color: root.view.manualShotButton.color; border.width: 3
                    Rectangle { anchors.centerIn: parent; width: 30; height: 30; radius: 15; color: root.view.manualShotButton.color }
                    TapHandler { enabled: root.view.manualShotButton.enabled; onTapped: root.view.manualShotButton.tap() }
                }
            }
        }
    }
}
