import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Elomir.Controls
import Elomir.Guidance

// The review sheet: what was captured or the next pass's video, the pass markers, the
// state's title and explanation, and its buttons. The media takes the room the rest
// leaves, down to a floor; a sheet shorter than that (a phone held landscape, a small
// window) scrolls rather than squeezing the media away or pushing buttons off.
Rectangle {
    id: root
    required property OnboardingView view
    signal swipedDown()
    readonly property color foreground: view.darkColorScheme ? "white" : "black"
    color: view.darkColorScheme ? "black" : "white"
    radius: 12

    DragHandler {
        target: null
        enabled: !root.view.isSwipeDismissDisabled
        yAxis.enabled: true
        xAxis.enabled: false
        onActiveChanged: if (!active && centroid.scenePressPosition.y + 120 < centroid.scenePosition.y) root.swipedDown()
    }

    Flickable {
        id: scroller
        objectName: "reviewScroller"
        anchors.fill: parent
        visible: root.view.hasSession
        enabled: !root.view.ignoresTouches
        clip: true
        contentWidth: width
        contentHeight: Math.max(height, content.implicitHeight)
        interactive: contentHeight > height
        boundsBehavior: Flickable.StopAtBounds
        ScrollIndicator.vertical: ScrollIndicator { }

        ColumnLayout {
            id: content
            width: scroller.width
            height: scroller.contentHeight
            spacing: 0

            Item {
                objectName: "reviewMedia"
                readonly property int floor: 140
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.minimumHeight: floor
                Layout.preferredHeight: floor
                Layout.margins: 30
                Loader {
                    anchors.fill: parent
                    active: root.view.tutorialView.showsVideo
                    sourceComponent: TutorialVideoViewForm { view: root.view.tutorialView.tutorialVideo }
                }
                ObjectCapturePointCloudView {
                    objectName: "reviewPointCloud"
                    anchors.fill: parent
                    Accessible.role: Accessible.Graphic
                    Accessible.name: root.view.tutorialView.pointCloudAccessibleName
                    visible: !root.view.tutorialView.showsVideo
                    session: root.view.tutorialView.session
                    turn: root.view.tutorialView.pointCloudTurn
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
                        Accessible.role: Accessible.Indicator
                        Accessible.name: modelData.accessibleName
                        width: 28; height: 28; radius: 14
                        color: modelData.filled ? "#007aff" : "transparent"
                        border.color: "#007aff"; border.width: 2
                        Text {
                            anchors.centerIn: parent
                            text: modelData.number
                            color: modelData.filled ? "white" : "#007aff"
                            font.pixelSize: 15; font.bold: true
                            Accessible.ignored: true
                        }
                    }
                }
            }

            // The title: at most three lines, shrinking down to half size rather than being cut.
            Text {
                id: title
                objectName: "reviewTitle"
                Layout.fillWidth: true
                Layout.leftMargin: root.view.tutorialView.textSidePadding
                Layout.rightMargin: root.view.tutorialView.textSidePadding
                Layout.bottomMargin: 8
                text: root.view.tutorialView.title
                color: root.foreground
                font.pixelSize: root.view.tutorialView.fittedTitlePixelSize(text, width)
                font.bold: true
                maximumLineCount: 3
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Text {
                objectName: "reviewExplanation"
                Layout.fillWidth: true
                Layout.leftMargin: root.view.tutorialView.textSidePadding
                Layout.rightMargin: root.view.tutorialView.textSidePadding
                text: root.view.tutorialView.detailText
                color: root.foreground
                font.pixelSize: 16
                wrapMode: Text.WordWrap
                horizontalAlignment: Text.AlignHCenter
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            // Flexible space below the explanation.
            Item { Layout.fillWidth: true; Layout.fillHeight: true; Layout.minimumHeight: 4; Layout.maximumHeight: 48 }

            // The button view: Cancel leading on the first row, flexible space, the column.
            RowLayout {
                Layout.fillWidth: true
                CancelButtonForm { objectName: "reviewCancel"; button: root.view.buttonView.cancelButton }
                Item { Layout.fillWidth: true }
            }
            Item { Layout.fillWidth: true; Layout.fillHeight: true; Layout.maximumHeight: 24 }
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
}
