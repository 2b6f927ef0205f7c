import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick3D
import Elomir.Publishing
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

    // Over the whole screen: the host places this element full-screen.
    Rectangle {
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
            View3D {
                id: viewer
                objectName: "modelViewer"
                Layout.fillWidth: true
                Layout.fillHeight: true
                environment: SceneEnvironment {
                    clearColor: "#1c1c1e"
                    backgroundMode: SceneEnvironment.Color
                    antialiasingMode: SceneEnvironment.MSAA
                }
                PerspectiveCamera {
                    position: Qt.vector3d(0, 0, 450)
                    clipNear: 1
                    clipFar: 2000
                }
                DirectionalLight {
                    eulerRotation.x: -30
                    eulerRotation.y: -20
                    brightness: 1.2
                }
                DirectionalLight {
                    eulerRotation.y: 160
                    brightness: 0.4
                }
                Node {
                    // Turned by dragging; the model is centred and scaled to fit.
                    eulerRotation.y: turn.persistentTranslation.x * 0.5
                    scale: geometry.size > 0 ? Qt.vector3d(200 / geometry.size, 200 / geometry.size, 200 / geometry.size)
                                             : Qt.vector3d(1, 1, 1)
                    Model {
                        position: Qt.vector3d(-geometry.center.x, -geometry.center.y, -geometry.center.z)
                        geometry: ModelGeometry {
                            id: geometry
                            source: root.modelFile
                        }
                        materials: PrincipledMaterial {
                            baseColorMap: Texture {
                                tilingModeHorizontal: Texture.ClampToEdge
                                tilingModeVertical: Texture.ClampToEdge
                                textureData: ModelTextureData { source: root.modelFile }
                            }
                            roughness: 0.8
                            metalness: 0
                            cullMode: Material.NoCulling
                        }
                    }
                }
                DragHandler {
                    id: turn
                    target: null
                }
            }
        }
    }
}
