import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Elomir.Reconstruction

// The model preview: presents the viewer for `modelFile` once, over the whole screen.
Item {
    id: root

    required property ReconstructionEnvironment environment
    required property string modelFile

    ARQuickLookController {
        id: controller
        environment: root.environment
        modelFile: root.modelFile
    }

    Component.onCompleted: controller.viewDidAppear()

    Rectangle {
        parent: Overlay.overlay
        anchors.fill: parent
        visible: controller.isViewerPresented
        color: "#1c1c1e"

        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 16
            RowLayout {
                Layout.fillWidth: true
                AbstractButton {
                    onClicked: controller.previewControllerWillDismiss()
                    contentItem: Text {
                        text: "Done"
                        font.pixelSize: 17
                        font.bold: true
                        color: "#0a84ff"
                    }
                    background: Item {}
                }
                Item { Layout.fillWidth: true }
            }
            Item { Layout.fillHeight: true }
            Text {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: controller.previewItemAt(0).split("/").pop()
                font.pixelSize: 15
                color: "white"
            }
            Item { Layout.fillHeight: true }
        }
    }
}
