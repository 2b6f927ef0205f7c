import QtQuick
import QtQuick.Controls
import Elomir.Controls

// Four swipeable pages of scanning tips with a close button.
Item {
    id: root
    required property HelpPageView view

    Column {
        anchors.fill: parent
        anchors.margins: 16

        Item {
            width: parent.width
            height: 32
            Text {
                objectName: "helpClose"
                anchors.right: parent.right
                text: "\u2715"
                font.pixelSize: 20
                color: Qt.rgba(0.7, 0.7, 0.7, 0.5)
                Accessible.role: Accessible.Button
                Accessible.name: root.view.closeAccessibleName
                Accessible.onPressAction: root.view.close()
                TapHandler { onTapped: root.view.close() }
            }
        }

        SwipeView {
            id: pager
            objectName: "helpPager"
            width: parent.width
            height: parent.height - 32 - dots.height
            clip: true
            Repeater {
                model: root.view.pages
                delegate: Flickable {
                    required property var modelData
                    contentHeight: page.implicitHeight
                    clip: true
                    Column {
                        id: page
                        width: parent.width
                        spacing: 8
                        Text {
                            width: parent.width
                            text: modelData.pageName
                            Accessible.role: Accessible.Heading
                            Accessible.name: text
                            font.pixelSize: 34; font.bold: true
                            horizontalAlignment: Text.AlignHCenter
                            wrapMode: Text.WordWrap
                        }
                        Text {
                            width: parent.width
                            text: modelData.imageCaption
                            color: "#6e6e73"
                            horizontalAlignment: Text.AlignHCenter
                            wrapMode: Text.WordWrap
                        }
                        // The picture, half the page wide, with 20 points around it.
                        Item {
                            width: parent.width
                            height: picture.status === Image.Ready ? picture.height + 40 : 0
                            Image {
                                id: picture
                                objectName: "helpPicture"
                                anchors.centerIn: parent
                                visible: status === Image.Ready
                                source: modelData.imageSource
                                width: parent.width / 2
                                fillMode: Image.PreserveAspectFit
                                Accessible.role: Accessible.Graphic
                                Accessible.name: modelData.pageName
                            }
                        }
                        Rectangle { width: parent.width; height: 1; color: "#d1d1d6" }
                        Text { text: modelData.prosTitle; font.bold: true; width: parent.width; wrapMode: Text.WordWrap }
                        Repeater {
                            model: modelData.pros
                            delegate: Text {
                                required property string modelData
                                text: modelData
                                color: "#6e6e73"
                            }
                        }
                        Rectangle { width: parent.width; height: 1; color: "#d1d1d6" }
                        Text {
                            width: parent.width
                            text: root.view.webSiteLabel
                            Accessible.role: Accessible.Link
                            Accessible.name: text
                            Accessible.onPressAction: root.view.openWebSite()
                            color: "#007aff"
                            horizontalAlignment: Text.AlignHCenter
                            padding: 16
                            TapHandler { onTapped: root.view.openWebSite() }
                        }
                    }
                }
            }
        }

        PageIndicator {
            id: dots
            Accessible.name: root.view.pageAccessibleName(pager.currentIndex, pager.count)
            anchors.horizontalCenter: parent.horizontalCenter
            count: pager.count
            currentIndex: pager.currentIndex
            delegate: Rectangle {
                required property int index
                width: 8; height: 8; radius: 4
                color: index === pager.currentIndex ? "black" : "lightgrey"
            }
        }
    }
}
