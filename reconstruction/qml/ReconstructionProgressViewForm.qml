import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Elomir.Publishing
import Elomir.Reconstruction

// The reconstruction screen. Its C++ half (`view`) is made by the result screen.
Item {
    id: root

    required property ReconstructionProgressView view

    Component.onCompleted: view.appear()
    Component.onDestruction: view.disappear()

    ColumnLayout {
        anchors.fill: parent
        anchors.bottomMargin: 20
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            visible: !root.view.cancelled
            Button {
                id: cancelButton
                flat: true
                padding: 30
                rightPadding: 30
                onClicked: root.view.cancel()
                contentItem: Text {
                    text: root.view.cancelTitle
                    font.pixelSize: 17
                    font.bold: true
                    color: "#007aff"
                }
                background: Item {}
            }
            Item { Layout.fillWidth: true }
        }
        Item { Layout.fillHeight: true }
        TitleView {
            Layout.alignment: Qt.AlignHCenter
        }
        Item { Layout.fillHeight: true }
        ProgressBarViewForm {
            Layout.fillWidth: true
            // Regular width (tablets) gets the wider margins.
            Layout.margins: root.width >= 600 ? 60 : 24
            environment: root.view.environment
            progress: root.view.progress
            estimatedRemainingTime: root.view.estimatedRemainingTime
            processingStageDescription: root.view.processingStageDescription
        }
        Item { Layout.fillHeight: true }
        Item { Layout.fillHeight: true }
        Item { Layout.fillHeight: true }
    }

    AlertDialog {
        visible: root.view.gotError
        title: root.view.alertTitle
        onAccepted: root.view.confirmFailure()
    }
}
