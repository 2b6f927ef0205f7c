pragma Singleton
import QtQuick

// The platform's default animation, used by every change a screen animates.
QtObject {
    readonly property int duration: 350
    readonly property int easing: Easing.InOutQuad
}
