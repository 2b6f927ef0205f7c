import QtQuick
import QtQuick.Controls
import Elomir.Controls
import Elomir.Guidance
import Elomir.App
import Elomir.Reconstruction
import Elomir.Video

// The root screen: the capture screen, the busy indicator or the video mode, the
// reconstruction sheet, and the two application alerts.
Item {
    id: root
    required property ContentView view
    readonly property color background: view.darkColorScheme ? "black" : "white"
    readonly property color foreground: view.darkColorScheme ? "white" : "black"

    Rectangle { anchors.fill: parent; color: root.background }

    Loader {
        anchors.fill: parent
        active: root.view.screen === ContentView.CaptureScreen && root.view.capturePrimaryView !== null
        sourceComponent: CapturePrimaryViewForm { view: root.view.capturePrimaryView }
    }

    CircularProgressView {
        visible: root.view.screen === ContentView.BusyIndicator
        dark: root.view.darkColorScheme
    }

    Loader {
        anchors.fill: parent
        active: root.view.screen === ContentView.VideoCapture && root.view.videoCaptureView !== null
        sourceComponent: VideoCaptureViewForm { view: root.view.videoCaptureView }
    }

    Text {
        anchors.centerIn: parent
        width: parent.width - 64
        visible: root.view.screen === ContentView.VideoCapture && root.view.videoCaptureView === null
        text: root.view.videoCapturePlaceholder
        color: root.foreground
        wrapMode: Text.WordWrap
        horizontalAlignment: Text.AlignHCenter
    }

    Popup {
        id: reconstructionSheet
        parent: Overlay.overlay
        y: 40
        width: parent ? parent.width : 0
        height: parent ? parent.height - 40 : 0
        modal: true
        closePolicy: Popup.NoAutoClose
        visible: root.view.showReconstructionView
        background: Rectangle { color: root.background; radius: 12 }
        contentItem: Item {
            Loader {
                anchors.fill: parent
                active: root.view.reconstructionEnvironment !== null && root.view.reconstructionOutputFile !== ""
                        && root.view.showReconstructionView
                sourceComponent: ReconstructionPrimaryViewForm {
                    environment: root.view.reconstructionEnvironment
                    outputFile: root.view.reconstructionOutputFile
                }
            }
            Column {
                anchors.centerIn: parent
                width: parent.width - 48
                spacing: 16
                visible: root.view.reconstructionEnvironment === null && root.view.reconstructionOutputFile !== ""
                Text {
                    width: parent.width
                    text: root.view.reconstructionPlaceholder
                    color: root.foreground
                    wrapMode: Text.WordWrap
                    horizontalAlignment: Text.AlignHCenter
                }
                Text {
                    width: parent.width
                    text: root.view.reconstructionOutputFile
                    color: "#6e6e73"
                    font.pixelSize: 12
                    wrapMode: Text.WrapAnywhere
                    horizontalAlignment: Text.AlignHCenter
                }
            }
        }
    }

    RootAlert {
        title: root.view.infoAlertTitle
        message: root.view.infoAlertMessage
        buttonTitle: root.view.alertButtonTitle
        visible: root.view.showInfoAlert && !root.view.showErrorAlert
        onAccepted: root.view.dismissInfoAlert()
    }

    RootAlert {
        title: root.view.errorAlertTitle
        message: ""
        buttonTitle: root.view.alertButtonTitle
        visible: root.view.showErrorAlert
        onAccepted: root.view.acknowledgeErrorAlert()
    }
}
