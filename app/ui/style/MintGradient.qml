import QtQuick
import Tovani

Gradient {
    GradientStop { position: 0; color: AppPalette.mintGradientTop }
    GradientStop { position: 1; color: AppPalette.mintGradientBottom }
}
