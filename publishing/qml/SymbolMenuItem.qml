import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A context menu item: its title, and the symbol at the trailing edge.
MenuItem {
    id: item
    property string symbol
    contentItem: RowLayout {
        spacing: 12
        Text {
            Layout.fillWidth: true
            text: item.text
            font.pixelSize: 17
            color: "black"
        }
        MenuSymbol {
            objectName: "menuSymbol"
            name: item.symbol
        }
    }
}
