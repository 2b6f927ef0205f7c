import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Elomir.Publishing
import Elomir.Reconstruction

// The progress block: stage and percentage, the bar, the image count and the time left.
ColumnLayout {
    id: root

    property ReconstructionEnvironment environment
    property real progress: 0
    property var estimatedRemainingTime
    property var processingStageDescription

    spacing: 22

    ProgressBarView {
        id: block
        environment: root.environment
        progress: root.progress
        estimatedRemainingTime: root.estimatedRemainingTime
        processingStageDescription: root.processingStageDescription
    }

    ColumnLayout {
        Layout.fillWidth: true
        spacing: 12

        RowLayout {
            Layout.fillWidth: true
            Text {
                text: block.stageText
                font.pixelSize: 17
                color: "black"
            }
            Item { Layout.fillWidth: true }
            Text {
                text: block.percentText
                font.pixelSize: 17
                font.bold: true
                color: "black"
            }
        }
        ProgressBar {
            id: bar
            Layout.fillWidth: true
            from: 0
            to: 1.0
            value: root.progress
            background: Rectangle {
                implicitHeight: 4
                radius: 2
                color: "#e5e5ea"
            }
            contentItem: Item {
                implicitHeight: 4
                Rectangle {
                    width: bar.visualPosition * parent.width
                    height: parent.height
                    radius: 2
                    color: "#007aff"
                }
            }
        }
    }

    RowLayout {
        Layout.alignment: Qt.AlignHCenter
        spacing: 0

        ColumnLayout {
            Layout.rightMargin: 16
            spacing: 2
            PhotoSymbol {
                Layout.alignment: Qt.AlignHCenter
            }
            Text {
                Layout.alignment: Qt.AlignHCenter
                text: block.capturedImageCount
                font.pixelSize: 12
                font.bold: true
                color: "#8e8e93"
            }
        }
        ColumnLayout {
            spacing: 2
            Text {
                text: block.keepRunningText
                font.pixelSize: 15
                color: "#8e8e93"
            }
            Text {
                text: block.remainingTimeText
                font.pixelSize: 15
                color: "#8e8e93"
            }
        }
    }
}
