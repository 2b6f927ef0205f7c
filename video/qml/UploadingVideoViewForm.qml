import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Elomir.Video
import Elomir.Publishing

// The video mode's result sheet: upload and modeling progress, then the Elomir with
// its menu, the save-to-account panel and "View in AR". The host gives it the `view`.
Item {
    id: root

    required property UploadingVideoView view
    readonly property color secondary: "#8a8a8e"

    Rectangle {
        anchors.fill: parent
        color: "white"
    }

    AbstractButton {
        id: topButton
        anchors { top: parent.top; left: parent.left; topMargin: 12; leftMargin: 16 }
        padding: 8
        onClicked: root.view.topButtonTapped()
        contentItem: Text {
            text: root.view.topButtonTitle
            font.pixelSize: 17
            color: "#007aff"
        }
        background: Item {}
    }

    // Upload and modeling progress.
    ColumnLayout {
        anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter; leftMargin: 24; rightMargin: 24 }
        visible: root.view.body === UploadingVideoView.Body.progress
        spacing: 0
        Text {
            Layout.fillWidth: true
            Layout.bottomMargin: 30
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: "Elomir Object Capture"
            font.pixelSize: 28
            font.bold: true
            color: "black"
        }
        Text {
            Layout.fillWidth: true
            Layout.bottomMargin: 160
            horizontalAlignment: Text.AlignHCenter
            text: root.view.statusText
            font.pixelSize: 17
            font.weight: Font.DemiBold
            color: root.secondary
        }
        ProgressBar {
            id: bar
            Layout.fillWidth: true
            Layout.bottomMargin: 8
            from: 0
            to: 1
            value: root.view.progressBarValue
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
        RowLayout {
            Layout.fillWidth: true
            Text {
                Layout.fillWidth: true
                elide: Text.ElideRight
                text: root.view.stepText
                font.pixelSize: 15
                color: root.secondary
            }
            Text {
                text: root.view.percentText
                font.pixelSize: 15
                font.bold: true
                font.family: "monospace"
                color: "black"
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 4 + 8
            visible: root.view.remainingTimeText.length > 0
            spacing: 8
            PhotoSymbol {
                Layout.alignment: Qt.AlignTop
                color: root.secondary
            }
            Text {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: root.view.remainingTimeText
                font.pixelSize: 13
                color: root.secondary
            }
        }
    }

    // The result.
    Loader {
        anchors { left: parent.left; right: parent.right; top: topButton.bottom; bottom: parent.bottom }
        active: root.view.body === UploadingVideoView.Body.result
        sourceComponent: resultView
    }

    Component {
        id: resultView
        Flickable {
            id: flick
            contentHeight: column.implicitHeight + 24
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            Component.onCompleted: root.view.resultViewAppeared()

            ColumnLayout {
                id: column
                x: 20
                width: flick.width - 40
                spacing: 24
                Text {
                    Layout.fillWidth: true
                    Layout.bottomMargin: 20
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: "3D Model Created"
                    font.pixelSize: 28
                    font.bold: true
                    color: "black"
                }
                Text {
                    Layout.fillWidth: true
                    Layout.bottomMargin: 20
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: "Your Elomirs are saved in the following directory: On My iPhone/Elomir/"
                    font.pixelSize: 15
                    color: "black"
                }
                Text {
                    Layout.fillWidth: true
                    Layout.topMargin: 30 - 24
                    Layout.bottomMargin: 30 - 24
                    visible: !root.view.isTextFieldVisible
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: root.view.generatedMessage
                    font.pixelSize: 15
                    color: "black"
                }
                // The code image the sheet fetched; drawn from memory, never fetched here.
                Item {
                    Layout.alignment: Qt.AlignHCenter
                    Layout.bottomMargin: 30
                    implicitWidth: 200
                    implicitHeight: 200
                    visible: root.view.codeImageError === ""

                    SoftShadow {
                        target: code
                        visible: code.status === Image.Ready
                    }
                    Image {
                        id: code
                        objectName: "codeImage"
                        anchors.fill: parent
                        source: root.view.loadedImageSource
                        smooth: false
                        mipmap: false
                        fillMode: Image.PreserveAspectFit
                        visible: status === Image.Ready
                        TapHandler {
                            onTapped: codeMenu.popup()
                            onLongPressed: codeMenu.popup()
                        }
                        Menu {
                            id: codeMenu
                            objectName: "codeMenu"
                            width: 280
                            readonly property var items: root.view.contextMenuItems
                            SymbolMenuItem { text: codeMenu.items[0].title; symbol: codeMenu.items[0].symbol; onTriggered: root.view.saveInPhotosTapped() }
                            SymbolMenuItem { text: codeMenu.items[1].title; symbol: codeMenu.items[1].symbol; onTriggered: root.view.saveOnElomirMenuTapped() }
                            // The customisation pages, in their declared order.
                            SymbolMenuItem { text: codeMenu.items[2].title; symbol: codeMenu.items[2].symbol; onTriggered: root.view.openPage(0) }
                            SymbolMenuItem { text: codeMenu.items[3].title; symbol: codeMenu.items[3].symbol; onTriggered: root.view.openPage(1) }
                            SymbolMenuItem { text: codeMenu.items[4].title; symbol: codeMenu.items[4].symbol; onTriggered: root.view.openPage(2) }
                            SymbolMenuItem { text: codeMenu.items[5].title; symbol: codeMenu.items[5].symbol; onTriggered: root.view.shareTapped() }
                        }
                    }
                    Spinner {
                        anchors.centerIn: parent
                        visible: code.status !== Image.Ready
                        color: "black"
                    }
                }

                // The code image could not be fetched or read.
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.bottomMargin: 30
                    visible: root.view.codeImageError !== ""
                    spacing: 12
                    FailureSymbol {
                        Layout.alignment: Qt.AlignHCenter
                    }
                    Text {
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        text: root.view.codeImageError
                        font.pixelSize: 17
                        color: "black"
                    }
                    CapsuleButton {
                        objectName: "retryButton"
                        Layout.alignment: Qt.AlignHCenter
                        fill: "#8e8e93"
                        text: root.view.retryTitle
                        onClicked: root.view.retryCodeImage()
                    }
                }

                // Save to the user's account.
                ColumnLayout {
                    Layout.fillWidth: true
                    visible: root.view.isTextFieldVisible
                    spacing: 16
                    Text {
                        Layout.fillWidth: true
                        Layout.leftMargin: 15
                        Layout.rightMargin: 15
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        text: "Please enter your API key to save the Elomir to your Elomir account."
                        font.pixelSize: 17
                        color: "black"
                    }
                    TextField {
                        Layout.fillWidth: true
                        Layout.leftMargin: 20
                        Layout.rightMargin: 20
                        padding: 12
                        font.pixelSize: 17
                        color: "black"
                        placeholderText: root.view.accountKeyPlaceholder
                        placeholderTextColor: "#8e8e93"
                        text: root.view.accountAPIKey
                        onTextEdited: root.view.accountAPIKey = text
                        background: Rectangle {
                            radius: 8
                            color: "#f2f2f7"
                        }
                    }
                    CapsuleButton {
                        Layout.alignment: Qt.AlignHCenter
                        Layout.bottomMargin: 70
                        fill: "#8e8e93"
                        text: "Save on Elomir"
                        onClicked: root.view.saveOnElomirTapped()
                    }
                }

                AbstractButton {
                    Layout.alignment: Qt.AlignHCenter
                    Layout.bottomMargin: 70
                    implicitWidth: 150
                    visible: !root.view.isTextFieldVisible && root.view.viewInARURL.toString().length > 0
                    topPadding: 12
                    bottomPadding: 12
                    onClicked: root.view.viewInARTapped()
                    contentItem: RowLayout {
                        spacing: 6
                        Item { Layout.fillWidth: true }
                        ARButton {
                            Layout.preferredWidth: 22
                            Layout.preferredHeight: 22
                            scale: 22 / 30
                            color: "white"
                        }
                        Text {
                            text: "View in AR"
                            font.pixelSize: 17
                            font.bold: true
                            color: "white"
                        }
                        Item { Layout.fillWidth: true }
                    }
                    background: Rectangle { radius: 12; color: "#007aff" }
                }
            }
        }
    }

    AlertDialog {
        visible: root.view.hasActiveAlert && root.view.alertActionTitle === ""
        title: root.view.alertTitle
        message: root.view.alertMessage
        onAccepted: root.view.alertOKTapped()
    }
    // The alerts that keep the take: try again, or drop it.
    ChoiceAlert {
        visible: root.view.hasActiveAlert && root.view.alertActionTitle !== ""
        title: root.view.alertTitle
        message: root.view.alertMessage
        actionText: root.view.alertActionTitle
        onActionTapped: root.view.alertTryAgainTapped()
        onCancelTapped: root.view.alertCancelTapped()
    }

    // The share sheet's stand-in on platforms without one: it says what sharing did.
    Popup {
        objectName: "shareSheet"
        anchors.centerIn: Overlay.overlay
        width: Math.min(parent.width - 80, 300)
        visible: root.view.isSharing
        modal: true
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        onClosed: root.view.shareSheetClosed()
        contentItem: ColumnLayout {
            Text {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: root.view.shareMessage
                font.pixelSize: 17
                color: "black"
            }
            Button { text: "Done"; onClicked: root.view.shareSheetClosed() }
        }
    }

    // The web engine is loaded only when a page is shown. The sheet gets its model and
    // environment as it is made, so its first load already has both.
    Loader {
        id: webSheet
        objectName: "webSheet"
        anchors.fill: parent
        active: root.view.isWebViewPresented
        Component.onCompleted: setSource("qrc:/Elomir/Publishing/qml/WebViewForm.qml",
                                         { viewModel: root.view.webViewModel, environment: root.view.webEnvironment })
    }
    Connections {
        target: webSheet.item
        ignoreUnknownSignals: true
        function onClosed() { root.view.isWebViewPresented = false }
    }
}
