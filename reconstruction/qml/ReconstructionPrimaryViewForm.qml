import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Elomir.Publishing
import Elomir.Reconstruction

// The reconstruction sheet's content: the reconstruction screen, then the result.
// Hosts give it the environment and the model file, and keep it from being swiped away
// while `isDismissDisabled` is true.
Item {
    id: root

    required property ReconstructionEnvironment environment
    required property string outputFile
    readonly property bool isDismissDisabled: screen.showsReconstruction
    readonly property ReconstructionPrimaryView screen: screen

    ReconstructionPrimaryView {
        id: screen
        environment: root.environment
        outputFile: root.outputFile
    }

    Component.onDestruction: screen.disappear()

    Rectangle {
        anchors.fill: parent
        color: "white"
    }

    Loader {
        anchors.fill: parent
        active: screen.showsReconstruction && screen.progressView !== null
        sourceComponent: Item {
            Component.onCompleted: screen.reconstructionAppeared()
            Component.onDestruction: screen.reconstructionDisappeared()
            ReconstructionProgressViewForm {
                anchors.fill: parent
                view: screen.progressView
            }
        }
    }

    Flickable {
        id: result
        anchors.fill: parent
        visible: !screen.showsReconstruction
        contentHeight: resultColumn.implicitHeight + 32
        boundsBehavior: Flickable.StopAtBounds

        ColumnLayout {
            id: resultColumn
            x: 16
            y: 16
            width: result.width - 32
            spacing: 20

            // Top bar.
            RowLayout {
                Layout.fillWidth: true
                Layout.margins: 8
                AbstractButton {
                    padding: 8
                    onClicked: screen.reset()
                    contentItem: Text {
                        text: "Reset"
                        font.pixelSize: 17
                        font.bold: true
                        color: "#007aff"
                    }
                    background: Item {}
                }
                Item { Layout.fillWidth: true }
                AbstractButton {
                    leftPadding: 12
                    rightPadding: 12
                    topPadding: 8
                    bottomPadding: 8
                    onClicked: screen.openAPIKeyEntry()
                    contentItem: Text {
                        text: "API key"
                        font.pixelSize: 17
                        color: "#007aff"
                    }
                    background: Rectangle {
                        radius: 8
                        color: Qt.rgba(0, 0, 0, 0.05)
                    }
                }
            }

            Text {
                Layout.fillWidth: true
                Layout.bottomMargin: 15
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: "3D Model Created"
                font.pixelSize: 34
                font.weight: Font.DemiBold
                color: "black"
            }

            Text {
                Layout.fillWidth: true
                Layout.leftMargin: 15
                Layout.rightMargin: 15
                Layout.bottomMargin: 15
                visible: !screen.isTextFieldVisible
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: "Your 3D models and Elomirs are saved in the following directory:\n\nOn My iPhone/Elomir/\n"
                font.pixelSize: 17
                color: "black"
            }

            // The code area.
            Loader {
                Layout.fillWidth: true
                sourceComponent: screen.codeArea === ReconstructionPrimaryView.GenerateButton ? generateArea
                               : screen.codeArea === ReconstructionPrimaryView.Loading ? loadingArea
                               : codeBlock
            }

            CapsuleButton {
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 15
                Layout.leftMargin: 15
                Layout.rightMargin: 15
                fill: "#007aff"
                enabled: !screen.isLoading
                symbol: ARButton {}
                text: "View in AR"
                onClicked: screen.viewInAR()
            }
        }
    }

    Component {
        id: generateArea
        Item {
            implicitHeight: generateButton.implicitHeight
            CapsuleButton {
                id: generateButton
                anchors.horizontalCenter: parent.horizontalCenter
                fill: "#8e8e93"
                enabled: !screen.isLoading
                busy: screen.isLoading
                text: "Generate an Elomir"
                onClicked: screen.generate()
            }
        }
    }

    Component {
        id: loadingArea
        ColumnLayout {
            spacing: 12
            Component.onCompleted: screen.loadingAppeared()
            Text {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: screen.codeImageError === "" ? "Loading your Elomir..." : screen.codeImageError
                font.pixelSize: 17
                color: "black"
            }
            CapsuleButton {
                objectName: "retryButton"
                Layout.alignment: Qt.AlignHCenter
                visible: screen.codeImageError !== ""
                fill: "#8e8e93"
                text: screen.retryTitle
                onClicked: screen.retryCodeImage()
            }
        }
    }

    Component {
        id: codeBlock
        ColumnLayout {
            spacing: 8
            Text {
                Layout.fillWidth: true
                Layout.margins: 15
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: screen.codeMessage
                font.pixelSize: 17
                color: "black"
            }
            Image {
                id: code
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: 180
                Layout.preferredHeight: 180
                fillMode: Image.PreserveAspectFit
                source: screen.loadedImageSource
                TapHandler {
                    onTapped: codeMenu.popup()
                    onLongPressed: codeMenu.popup()
                }
                Menu {
                    id: codeMenu
                    objectName: "codeMenu"
                    width: 280
                    SymbolMenuItem { text: "Save in Photos"; symbol: "square.and.arrow.down"; onTriggered: screen.saveInPhotos() }
                    SymbolMenuItem { text: "Save on Elomir"; symbol: "cloud"; onTriggered: screen.toggleSaveOnElomir() }
                    SymbolMenuItem { text: "Scale 3D model"; symbol: "cube"; onTriggered: screen.openScaleModel() }
                    SymbolMenuItem { text: "Banner Customisation"; symbol: "megaphone"; onTriggered: screen.openBannerCustomisation() }
                    SymbolMenuItem { text: "Design Customisation"; symbol: "gear"; onTriggered: screen.openDesignCustomisation() }
                    SymbolMenuItem { text: "Share it"; symbol: "square.and.arrow.up"; onTriggered: screen.shareIt() }
                }
            }
            // The account-saving field.
            TextField {
                Layout.fillWidth: true
                Layout.leftMargin: 20
                Layout.rightMargin: 20
                Layout.topMargin: 12
                visible: screen.isTextFieldVisible
                onVisibleChanged: if (visible) screen.accountFieldAppeared()
                padding: 12
                font.pixelSize: 17
                horizontalAlignment: TextInput.AlignHCenter
                placeholderText: screen.apiKeyPlaceholder
                text: screen.apiKey
                onTextEdited: screen.apiKey = text
                background: Rectangle {
                    radius: 10
                    color: "#f2f2f7"
                }
            }
            CapsuleButton {
                Layout.alignment: Qt.AlignHCenter
                visible: screen.isTextFieldVisible
                fill: "#8e8e93"
                text: "Save on Elomir"
                onClicked: screen.saveOnElomir()
            }
        }
    }

    AlertDialog {
        visible: screen.isShowingAlert
        title: screen.alertTitle
        message: screen.alertMessage
        onAccepted: screen.dismissAlert()
    }

    APIKeySheet {
        screen: screen
        visible: screen.showAPIKeyEntry
    }

    Popup {
        // The share sheet's stand-in on platforms without one: it says what sharing did.
        objectName: "shareSheet"
        anchors.centerIn: Overlay.overlay
        width: Math.min(parent.width - 80, 300)
        visible: screen.isSharing
        modal: true
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        onClosed: screen.shareSheetClosed()
        contentItem: ColumnLayout {
            Text {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: screen.shareMessage
                font.pixelSize: 17
                color: "black"
            }
            Button { text: "Done"; onClicked: screen.shareSheetClosed() }
        }
    }

    // The web engine is loaded only when a page is shown.
    Loader {
        id: webSheet
        anchors.fill: parent
        active: screen.isWebViewPresented
        source: "qrc:/Elomir/Publishing/qml/WebViewForm.qml"
    }
    Binding { target: webSheet.item; property: "environment"; value: root.environment; when: webSheet.status === Loader.Ready }
    Binding { target: webSheet.item; property: "viewModel"; value: screen.webViewModel; when: webSheet.status === Loader.Ready }
    Connections {
        target: webSheet.item
        ignoreUnknownSignals: true
        function onClosed() { screen.webViewClosed() }
    }

    Loader {
        anchors.fill: parent
        active: screen.showModelView
        sourceComponent: ModelView {
            environment: root.environment
            modelFile: root.outputFile
        }
    }
}
