import QtQuick
import Elomir.Controls

// A wide review-sheet button: bold title, optional rounded background, optional spinner
// just right of the centred title.
Item {
    id: root
    required property CreateButton button
    readonly property real sidePadding: 16

    implicitWidth: (button.maximumWidth > 0 ? button.maximumWidth : 320) + 2 * sidePadding
    implicitHeight: title.implicitHeight
    // The empty placeholder is space, not a control.
    Accessible.role: root.button.buttonLabel === "" ? Accessible.NoRole : Accessible.Button
    Accessible.name: root.button.buttonLabel
    Accessible.ignored: root.button.buttonLabel === ""
    Accessible.onPressAction: root.button.tap()

    Rectangle {
        id: background
        anchors.fill: content
        radius: 16
        color: root.button.buttonBackgroundColor
        visible: root.button.shouldApplyBackground
    }

    Item {
        id: content
        anchors.horizontalCenter: parent.horizontalCenter
        width: {
            const available = root.width - 2 * root.sidePadding
            return root.button.maximumWidth > 0 ? Math.min(available, root.button.maximumWidth) : available
        }
        height: title.implicitHeight

        Text {
            id: title
            anchors.fill: parent
            padding: 16
            text: root.button.buttonLabel
            color: root.button.buttonLabelColor
            font.bold: true
            font.pixelSize: 17
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            Accessible.ignored: true
        }

        // Sits beside the title without moving it.
        Row {
            visible: root.button.showBusyIndicator
            anchors.verticalCenter: parent.verticalCenter
            x: (content.width + hiddenTitle.width) / 2 + 12
            TextMetrics { id: hiddenTitle; text: root.button.buttonLabel; font: title.font }
            Spinner {
                Accessible.role: Accessible.Indicator
                Accessible.name: "Busy"
                running: root.button.showBusyIndicator
                width: 22; height: 22
                color: root.button.spinnerColor
            }
        }

        TapHandler { onTapped: root.button.tap() }
    }
}
