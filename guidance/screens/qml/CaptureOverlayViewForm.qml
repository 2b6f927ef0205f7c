import QtQuick
import QtQuick.Layouts
import Elomir.Controls
import Elomir.Guidance

// The controls and guidance over the camera feed. What comes and goes fades; the image
// counter and the feedback text turn with the device.
Item {
    id: root
    required property CaptureOverlayView view
    readonly property color blue: "#007aff"
    readonly property real turn: view.orientationAngle * 180 / Math.PI

    // Fades an item in and out with `shown`; hidden once fully faded.
    component Fading: Item {
        property bool shown: true
        opacity: shown ? 1 : 0
        visible: opacity > 0
        Behavior on opacity { NumberAnimation { duration: Motion.duration; easing.type: Motion.easing } }
    }

    Rectangle {
        objectName: "tutorialDimming"
        anchors.fill: parent
        color: root.view.dimsBackground ? Qt.rgba(0, 0, 0, 0.5) : "transparent"
        Behavior on color { ColorAnimation { duration: Motion.duration } }
    }

    // The feedback text sits under the controls, turned with the device about its centre.
    Fading {
        id: feedback
        anchors.centerIn: parent
        width: feedbackColumn.implicitWidth
        height: feedbackColumn.implicitHeight
        shown: root.view.showsFeedback
        rotation: root.turn
        Behavior on rotation { RotationAnimation { duration: Motion.duration; direction: RotationAnimation.Shortest } }
        // The last text stays while it fades out.
        property string text: ""
        Connections {
            target: root.view.feedbackView
            function onTextChanged() { if (root.view.feedbackView.text !== "") feedback.text = root.view.feedbackView.text }
        }
        Component.onCompleted: text = root.view.feedbackView.text
        Column {
            id: feedbackColumn
            Item { width: 1; height: 130 }
            Text {
                objectName: "feedbackText"
                anchors.horizontalCenter: parent.horizontalCenter
                text: feedback.text
                color: "white"
                font.pixelSize: 17; font.bold: true
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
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
                objectName: "resetButton"
                text: root.view.cancelButton.label
                opacity: root.view.cancelOpacity
                enabled: root.view.cancelEnabled
                Behavior on opacity { NumberAnimation { duration: Motion.duration } }
                Accessible.role: Accessible.Button
                Accessible.name: text
                Accessible.onPressAction: root.view.cancelButton.tap()
                TapHandler { onTapped: root.view.cancelButton.tap() }
            }
            Item { Layout.fillWidth: true }
            VisualEffectRoundedCorner {
                objectName: "nextButton"
                text: root.view.nextButton.label
                opacity: root.view.nextOpacity
                enabled: root.view.nextEnabled
                Behavior on opacity { NumberAnimation { duration: Motion.duration } }
                Accessible.role: Accessible.Button
                Accessible.name: text
                Accessible.onPressAction: root.view.nextButton.tap()
                TapHandler { onTapped: root.view.nextButton.tap() }
            }
        }

        Item { Layout.fillWidth: true; Layout.fillHeight: true }

        Loader {
            objectName: "tutorial"
            Layout.fillWidth: true
            Layout.preferredHeight: root.view.tutorialMaximumHeight
            active: root.view.middle === CaptureOverlayView.Tutorial && root.view.tutorialVideo !== null
            visible: active
            sourceComponent: TutorialVideoViewForm { view: root.view.tutorialVideo }
        }

        Column {
            id: guidance
            Layout.alignment: Qt.AlignHCenter
            readonly property var source: root.view.guidanceView
            readonly property bool shows: root.view.middle === CaptureOverlayView.Guidance && source !== null
                                          && source.showsInstruction
            readonly property real textWidth: Math.min(root.width - 62, source ? source.maximumTextWidth : 360)
            spacing: 0
            Fading {
                width: guidance.textWidth
                height: guidanceTitle.implicitHeight + 20
                shown: guidance.shows
                Text {
                    id: guidanceTitle
                    objectName: "guidanceTitle"
                    width: parent.width
                    // The title stays while it fades out.
                    property string kept: ""
                    text: guidance.shows ? guidance.source.title : kept
                    onTextChanged: if (guidance.shows) kept = text
                    color: "white"; font.pixelSize: 28; font.bold: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
            }
            Fading {
                width: guidance.textWidth
                height: guidanceInstruction.implicitHeight
                shown: guidance.shows
                Text {
                    id: guidanceInstruction
                    objectName: "guidanceInstruction"
                    width: parent.width
                    // The last instruction stays while it fades out.
                    property string kept: ""
                    text: guidance.shows ? guidance.source.instruction : kept
                    onTextChanged: if (guidance.shows) kept = text
                    color: "white"; font.pixelSize: 16; font.bold: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }

        Item { Layout.fillWidth: true; Layout.fillHeight: true }

        RowLayout {
            objectName: "bottomBar"
            Layout.fillWidth: true
            opacity: root.view.bottomBarOpacity
            Behavior on opacity { NumberAnimation { duration: Motion.duration } }

            // Left: the image counter, at the left edge.
            Item {
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                Layout.alignment: Qt.AlignBottom
                implicitHeight: counter.height
                Fading {
                    id: counter
                    objectName: "imageCounter"
                    anchors.left: parent.left
                    anchors.bottom: parent.bottom
                    width: counterColumn.implicitWidth
                    height: counterColumn.implicitHeight
                    shown: root.view.showsImageCounter
                    rotation: root.turn
                    Behavior on rotation { RotationAnimation { duration: Motion.duration; direction: RotationAnimation.Shortest } }
                    Accessible.role: Accessible.StaticText
                    Accessible.name: root.view.numOfImagesButton.accessibleName
                    Column {
                        id: counterColumn
                        spacing: 8
                        // The "photo" symbol: a picture frame with a sun over the horizon.
                        Rectangle {
                            anchors.horizontalCenter: parent.horizontalCenter
                            width: 24; height: 18; radius: 3
                            color: "transparent"
                            border.color: root.view.numOfImagesButton.color; border.width: 2
                            Rectangle { x: 14; y: 4; width: 4; height: 4; radius: 2; color: root.view.numOfImagesButton.color }
                            Rectangle { x: 4; y: 11; width: 16; height: 3; radius: 1; color: root.view.numOfImagesButton.color }
                        }
                        Text {
                            objectName: "imageCounterText"
                            text: root.view.numOfImagesButton.text
                            color: root.view.numOfImagesButton.color
                            font.pixelSize: 13; font.bold: true
                            font.family: "DejaVu Sans Condensed"
                            Accessible.ignored: true
                        }
                    }
                }
            }

            // Centre: the capture button.
            Rectangle {
                objectName: "captureButton"
                visible: root.view.showsCaptureButton
                Layout.alignment: Qt.AlignBottom
                Layout.bottomMargin: 50
                implicitWidth: captureLabel.implicitWidth + 50
                implicitHeight: captureLabel.implicitHeight + 40
                radius: height / 2
                color: root.blue
                Accessible.role: Accessible.Button
                Accessible.name: captureLabel.text
                Accessible.onPressAction: root.view.captureButton.tap()
                Text {
                    id: captureLabel
                    anchors.centerIn: parent
                    text: root.view.captureButton.label
                    color: "white"; font.pixelSize: 17; font.bold: true
                    Accessible.ignored: true
                }
                TapHandler { onTapped: root.view.captureButton.tap() }
            }

            // Right: help, or the manual shot, at the right edge.
            Item {
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                Layout.alignment: Qt.AlignBottom
                implicitHeight: Math.max(help.height, shot.height)
                Fading {
                    id: help
                    objectName: "helpButton"
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    width: helpColumn.implicitWidth
                    height: helpColumn.implicitHeight
                    shown: root.view.rightControl === CaptureOverlayView.Help
                    Accessible.role: Accessible.Button
                    Accessible.name: root.view.helpButton.accessibleName
                    Accessible.onPressAction: root.view.helpButton.tap()
                    Column {
                        id: helpColumn
                        spacing: 10
                        // The "questionmark.circle" symbol, 22 points wide.
                        Rectangle {
                            anchors.horizontalCenter: parent.horizontalCenter
                            width: 22; height: 22; radius: 11
                            color: "transparent"; border.color: "white"; border.width: 2
                            Text { anchors.centerIn: parent; text: "?"; color: "white"; font.pixelSize: 14; font.bold: true
                                   Accessible.ignored: true }
                        }
                        Text {
                            text: root.view.helpButton.label
                            color: "white"; opacity: 0.7
                            font.pixelSize: 13; font.weight: Font.DemiBold
                            Accessible.ignored: true
                        }
                    }
                    TapHandler { enabled: help.shown; onTapped: root.view.helpButton.tap() }
                }
                Fading {
                    id: shot
                    objectName: "manualShotButton"
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    width: 44; height: 44
                    shown: root.view.rightControl === CaptureOverlayView.ManualShot
                    enabled: root.view.manualShotButton.enabled
                    Accessible.role: Accessible.Button
                    Accessible.name: root.view.manualShotButton.accessibleName
                    Accessible.onPressAction: root.view.manualShotButton.tap()
                    // The "button.programmable" symbol: a ring around a disc.
                    Rectangle {
                        anchors.fill: parent
                        radius: width / 2
                        color: "transparent"
                        border.color: root.view.manualShotButton.color; border.width: 3
                        Rectangle { anchors.centerIn: parent; width: 30; height: 30; radius: 15; color: root.view.manualShotButton.color }
                    }
                    TapHandler { enabled: shot.shown && root.view.manualShotButton.enabled; onTapped: root.view.manualShotButton.tap() }
                }
            }
        }
    }
}
