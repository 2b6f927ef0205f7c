import QtQuick
import QtQuick.Layouts
import Elomir.Shell
import Elomir.Guidance

// The review sheet: what was captured or the next pass's video, the pass markers, the
// state's title and explanation, and its buttons.
Rectangle {
    id: root
    required property OnboardingView view
    signal swipedDown()
    readonly property color foreground: view.darkColorScheme ? "white" : "black"
    color: view.darkColorScheme ? "black" : "white"
    radius: 12

    DragHandler {
        target: null
        yAxis.enabled: true
        xAxis.enabled: false
        onActiveChanged: if (!active && centroid.scenePressPosition.y + 120 < centroid.scenePosition.y) root.swipedDown()
    }

    ColumnLayout {
        anchors.fill: parent
        visible: root.view.hasSession
        enabled: !root.view.ignoresTouches
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            CancelButtonForm { button: root.view.buttonView.cancelButton }
            Item { Layout.fillWidth: true }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.margins: 30
            Loader {
                anchors.fill: parent
                active: root.view.tutorialView.showsVideo
                sourceComponent: TutorialVideoViewForm { view: root.view.tutorialView.tutorialVideo }
            }
            ObjectCapturePointCloudView {
                anchors.fill: parent
                visible: !root.view.tutorialView.showsVideo
                session: root.view.tutorialView.session
            }
        }

        Row {
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 8
            spacing: 8
            visible: root.view.tutorialView.showsPassMarkers
            Repeater {
                model: root.view.tutorialView.passMarkers
                delegate: Rectangle {
                    required property var modelData
                    width: 28; height: 28; radius: 14
                    color: modelData.filled ? "#007aff" : "transparent"
                    border.color: "#007aff"; border.width: 2
                    Text {
                        anchors.centerIn: parent
                        text: modelData.number
                        color: modelData.filled ? "white" : "#007aff"
                        font.pixelSize: 15; font.bold: true
                    }
                }
            }
        }

        Text {
            Layout.fillWidth: true
            Layout.leftMargin: root.view.tutorialView.textSidePadding
            Layout.rightMargin: root.view.tutorialView.textSidePadding
            Layout.bottomMargin: 8
            text: root.view.tutorialView.title
            color: root.foreground
            font.pixelSize: 30; font.bold: true
            fontSizeMode: Text.HorizontalFit
            minimumPixelSize: 15
            maximumLineCount: 3
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
        }
        Text {
            Layout.fillWidth: true
            Layout.leftMargin: root.view.tutorialView.textSidePadding
            Layout.rightMargin: root.view.tutorialView.textSidePadding
            text: root.view.tutorialView.detailText
            color: root.foreground
            font.pixelSize: 16
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
        }
        Item { Layout.fillWidth: true; Layout.preferredHeight: 16 }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.bottomMargin: 16
            spacing: 4
            Repeater {
                model: root.view.buttonView.buttons
                delegate: CreateButtonForm {
                    required property var modelData
                    button: modelData
                    Layout.fillWidth: true
                }
            }
        }
    }
}
