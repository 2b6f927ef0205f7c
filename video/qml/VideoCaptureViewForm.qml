import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Elomir.Controls
import Elomir.Video
import Elomir.Publishing

// The video mode's screen: the live picture, the record control with the coverage ring
// during a take, the idle buttons, the three alerts, the API key sheet and the result
// sheet. The host gives it the screen's `view`.
Item {
    id: root

    required property VideoCaptureView view
    readonly property bool recording: view.cameraManager.isRecording
    // A phone held landscape or a small window: tighter margins and a smaller ring, so the
    // instruction, the ring and the controls still stand apart down to 320 points.
    readonly property bool compact: height < 560
    readonly property real ringScale: compact ? 0.7 : 1

    Component.onCompleted: view.appear()
    Component.onDestruction: view.disappear()

    Rectangle {
        anchors.fill: parent
        color: "black"
    }

    CameraPreview {
        anchors.fill: parent
        visible: root.view.isCameraReady
        session: root.view.cameraManager.session
    }

    // Idle: what to do, centred on the screen; when short, between the top row and the
    // record control.
    ColumnLayout {
        objectName: "idleGuide"
        anchors.horizontalCenter: parent.horizontalCenter
        y: root.compact ? idleRow.y + idleRow.height + (bottomRow.y - idleRow.y - idleRow.height - height) / 2
                        : (parent.height - height) / 2
        width: parent.width - 24
        visible: root.view.isCameraReady && !root.recording
        spacing: root.compact ? 8 : 16
        Text {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: "Elomir Object Capture"
            font.pixelSize: root.compact ? 19 : 22
            font.bold: true
            color: "white"
            style: Text.Raised
            styleColor: Qt.rgba(0, 0, 0, 0.35)
        }
        Text {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            // Keeps the two given lines, shrinking on narrow screens.
            fontSizeMode: Text.HorizontalFit
            minimumPixelSize: 11
            text: "Move closer and center the dot on your object,\nthen tap the record button."
            font.pixelSize: 17
            color: Qt.rgba(1, 1, 1, 0.9)
            style: Text.Raised
            styleColor: Qt.rgba(0, 0, 0, 0.35)
        }
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: root.compact ? 4 : 20
            Layout.bottomMargin: root.compact ? 0 : 100
            width: 10
            height: 10
            radius: 5
            color: "white"
        }
    }

    // Top area: the instruction during a take, the idle row otherwise.
    Text {
        objectName: "takeInstruction"
        anchors { top: parent.top; topMargin: root.compact ? 12 : 60; left: parent.left; right: parent.right; leftMargin: 16; rightMargin: 16 }
        visible: root.view.isCameraReady && root.recording
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: "Capture a video circling the object, \ncovering all angles, with a duration \nof 1 minute."
        font.pixelSize: root.compact ? 15 : 20
        color: Qt.rgba(1, 1, 1, 0.9)
        style: Text.Raised
        styleColor: Qt.rgba(0, 0, 0, 0.35)
    }
    RowLayout {
        id: idleRow
        objectName: "idleRow"
        anchors { top: parent.top; topMargin: 20; left: parent.left; right: parent.right; leftMargin: 16; rightMargin: 16 }
        visible: root.view.isCameraReady && !root.recording
        DarkButton {
            text: "Reset"
            onClicked: root.view.resetTapped()
        }
        Text {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: "No LiDAR"
            font.pixelSize: 12
            color: Qt.rgba(1, 1, 1, 0.7)
        }
        DarkButton {
            text: "API key"
            onClicked: root.view.apiKeyTapped()
        }
    }

    // Bottom: the ring, the record control and the elapsed time; help at the side.
    Item {
        id: bottomRow
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom; leftMargin: 40; rightMargin: 40; bottomMargin: root.compact ? 16 : 40 }
        height: bottomStack.implicitHeight
        visible: root.view.isCameraReady

        ColumnLayout {
            id: bottomStack
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.bottom: parent.bottom
            spacing: 8
            // The ring drawn at its size, scaled down as a whole when short.
            Item {
                objectName: "coverageRing"
                Layout.alignment: Qt.AlignHCenter
                visible: root.recording
                implicitWidth: ring.implicitWidth * root.ringScale
                implicitHeight: ring.implicitHeight * root.ringScale
                CoverageRing {
                    id: ring
                    anchors.horizontalCenter: parent.horizontalCenter
                    transformOrigin: Item.Top
                    scale: root.ringScale
                    segments: root.view.animatedSegments
                    deltaYaw: root.view.motionTracker.currentDeltaYaw
                    complete: root.view.isCoverageComplete
                }
            }
            RecordControl {
                id: recordControl
                objectName: "recordControl"
                Layout.alignment: Qt.AlignHCenter
                fraction: root.view.arcFraction
                recording: root.recording
                onTapped: root.view.recordTapped()
            }
            // Room for the elapsed time under the control; when short it sits beside it.
            Item {
                visible: root.recording && !root.compact
                Layout.topMargin: 8
                implicitHeight: elapsedTime.implicitHeight
            }
        }

        Text {
            id: elapsedTime
            objectName: "elapsedTime"
            x: root.compact ? bottomStack.x + recordControl.x - width - 16
                            : bottomStack.x + recordControl.x + (recordControl.width - width) / 2
            y: root.compact ? bottomStack.y + recordControl.y + (recordControl.height - height) / 2
                            : bottomStack.y + recordControl.y + recordControl.height + 16
            visible: root.recording
            text: root.view.elapsedTimeText
            font.pixelSize: 20
            color: "white"
            style: Text.Raised
            styleColor: Qt.rgba(0, 0, 0, 0.35)
        }

        // The "questionmark.circle" symbol.
        AbstractButton {
            anchors.right: parent.right
            y: bottomStack.y + recordControl.y + (recordControl.height - height) / 2
            visible: !root.recording
            padding: 10
            onClicked: root.view.helpTapped()
            contentItem: Rectangle {
                implicitWidth: 24
                implicitHeight: 24
                radius: 12
                color: "transparent"
                border.width: 2
                border.color: "white"
                Text {
                    anchors.centerIn: parent
                    text: "?"
                    font.pixelSize: 16
                    font.bold: true
                    color: "white"
                }
            }
            background: Item {}
        }
    }

    DarkButton {
        objectName: "cancelTake"
        anchors { right: parent.right; rightMargin: 20; bottom: parent.bottom; bottomMargin: root.compact ? 16 : 40 }
        visible: root.recording
        text: "Cancel"
        onClicked: root.view.cancelTapped()
    }

    AlertDialog {
        visible: root.view.showPermissionAlert
        title: root.view.permissionAlertTitle()
        message: root.view.permissionAlertMessage()
        onAccepted: root.view.permissionAlertOKTapped()
    }
    AlertDialog {
        visible: root.view.showIncompleteCoverageAlert
        title: root.view.incompleteCoverageAlertTitle()
        message: root.view.incompleteCoverageAlertMessage()
        onAccepted: root.view.incompleteCoverageAlertOKTapped()
    }
    AlertDialog {
        visible: root.view.showRecordingFailedAlert
        title: root.view.recordingFailedAlertTitle()
        message: root.view.recordingFailedAlertMessage
        onAccepted: root.view.recordingFailedAlertOKTapped()
    }
    ChoiceAlert {
        visible: root.view.cameraManager.showPostRecordingAlert
        title: root.view.postRecordingAlertTitle()
        message: root.view.postRecordingAlertMessage()
        actionText: root.view.generateModelButtonTitle()
        onActionTapped: root.view.generateModelTapped()
        onCancelTapped: root.view.postRecordingCancelTapped()
    }

    // The help pages, as the capture screen shows them.
    Popup {
        parent: Overlay.overlay
        width: parent ? parent.width : 0
        height: parent ? parent.height : 0
        modal: true
        visible: root.view.showInfo
        onClosed: root.view.showInfo = false
        background: Rectangle { color: "white" }
        contentItem: Loader {
            active: root.view.helpPageView !== null
            sourceComponent: HelpPageViewForm { view: root.view.helpPageView }
        }
    }

    VideoAPIKeySheet {
        view: root.view
        visible: root.view.showAPIKeyEntry
    }

    // The result sheet, over the screen with the screen's top showing.
    Popup {
        parent: Overlay.overlay
        y: 40
        width: parent ? parent.width : 0
        height: parent ? parent.height - 40 : 0
        modal: true
        closePolicy: Popup.NoAutoClose
        padding: 0
        visible: root.view.showUploadingSheet
        Overlay.modal: Rectangle { color: "#66000000" }
        background: Rectangle { color: "white"; radius: 12 }
        contentItem: Item {
            Loader {
                anchors.fill: parent
                active: root.view.showUploadingSheet && root.view.uploadingView !== null
                sourceComponent: UploadingVideoViewForm {
                    view: root.view.uploadingView
                }
            }
        }
    }
}
