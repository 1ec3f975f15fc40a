#pragma once

// Gives the application its icon, which the window and the tray show.
void InstallApplicationIcon();
