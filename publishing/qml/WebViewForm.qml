import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtWebEngine
import Elomir.Publishing

// The web page sheet: the page at `viewModel.url`; downloads go to the documents folder.
Rectangle {
    id: root

    property ReconstructionEnvironment environment
    property WebViewModel viewModel
    signal closed()

    color: "white"

    WebView {
        id: coordinator
        environment: root.environment
        viewModel: root.viewModel
        onLoadRequested: url => web.url = url
        onStopRequested: web.stop()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 12
            AbstractButton {
                onClicked: root.closed()
                contentItem: Text {
                    text: "Done"
                    font.pixelSize: 17
                    font.bold: true
                    color: "#007aff"
                }
                background: Item {}
            }
            Item { Layout.fillWidth: true }
        }
        WebEngineView {
            id: web
            objectName: "webEngineView"
            Layout.fillWidth: true
            Layout.fillHeight: true
            settings.javascriptEnabled: true
            settings.playbackRequiresUserGesture: false
            profile: WebEngineProfile {
                offTheRecord: true
                onDownloadRequested: download => coordinator.handleDownload(download)
            }
            onLoadProgressChanged: coordinator.loadProgressed()
            onLoadingChanged: request => {
                if (request.status !== WebEngineView.LoadStartedStatus)
                    coordinator.loadEnded()
            }
        }
    }
}
