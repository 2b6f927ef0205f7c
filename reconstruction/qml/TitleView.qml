import QtQuick
import QtQuick.Layouts

// The heading of the reconstruction screen.
ColumnLayout {
    spacing: 0

    Text {
        Layout.alignment: Qt.AlignHCenter
        Layout.bottomMargin: 20
        horizontalAlignment: Text.AlignHCenter
        text: "Elomir Object Capture"
        font.pixelSize: 28
        font.bold: true
        color: "black"
    }
    Text {
        Layout.alignment: Qt.AlignHCenter
        horizontalAlignment: Text.AlignHCenter
        text: "3D Modeling..."
        font.pixelSize: 16
        font.bold: true
        color: "black"
    }
}
