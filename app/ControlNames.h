#pragma once
// The form names of the main window's controls (UTF-8, as objectName) and the columns
// of its two lists. The window builds its controls under these names, and tests, tools
// and benchmarks find them by these constants: no other file spells a form name.

namespace control {

inline constexpr const char* addressBox = "编辑框1";
inline constexpr const char* qualityGroup = "分组框1";
inline constexpr const char* qualityButtons[6] = {"单选框1", "单选框2", "单选框3",
                                                  "单选框4", "单选框5", "单选框6"};
inline constexpr const char* parseButton = "按钮1";
inline constexpr const char* courseIdBox = "编辑框ID";
inline constexpr const char* downloadTimer = "时钟1";
inline constexpr const char* tabs = "选择夹1";

// Page 1, "解析文件".
inline constexpr const char* resultsList = "超级列表框1";
inline constexpr const char* deleteFailedButton = "按钮4";
inline constexpr const char* addAllButton = "按钮2";
inline constexpr const char* clearResultsButton = "按钮3";
inline constexpr const char* statusLine = "透明标签2";

// Page 2, "下载列表 ".
inline constexpr const char* downloadList = "超级列表框2";
inline constexpr const char* saveFolderBox = "编辑框保存";
inline constexpr const char* browseButton = "按钮选择";
inline constexpr const char* clearDownloadsButton = "按钮1清空";
inline constexpr const char* downloadButton = "按钮下载";
inline constexpr const char* pauseButton = "按钮暂停";
inline constexpr const char* downloadStateLabel = "透明标签1";
inline constexpr const char* speedLine = "透明标签显示";

// Page 3, "关于软件".
inline constexpr const char* aboutText = "关于文本";

// Page 4, "设置": what the window keeps from one run to the next.
inline constexpr const char* serviceBox = "编辑框服务";
inline constexpr const char* serviceNote = "标签服务";
inline constexpr const char* proxyBox = "编辑框代理";
inline constexpr const char* proxyPasswordBox = "编辑框代理密码";
inline constexpr const char* proxyNote = "标签代理";
inline constexpr const char* numberedNamesBox = "选择框编号";
inline constexpr const char* courseFolderBox = "选择框课程文件夹";
inline constexpr const char* notifyBox = "选择框通知";
inline constexpr const char* trayOnCloseBox = "选择框托盘";
inline constexpr const char* jobsBox = "调节框同时下载";
inline constexpr const char* speedLimitBox = "调节框限速";
inline constexpr const char* speedLimitNote = "标签限速";
inline constexpr const char* settingsFileNote = "标签设置文件";

// The right-click menus of the two lists and their entries.
inline constexpr const char* resultsMenu = "菜单解析文件";
inline constexpr const char* addSelectedEntry = "菜单加入下载列表";
inline constexpr const char* copyAddressesEntry = "菜单复制视频地址";
inline constexpr const char* downloadsMenu = "菜单下载列表";
inline constexpr const char* openFolderEntry = "菜单打开文件夹";
inline constexpr const char* removeEntry = "菜单移除";
inline constexpr const char* downloadAgainEntry = "菜单重新下载";

// The tray icon's menu.
inline constexpr const char* trayMenu = "托盘菜单";
inline constexpr const char* trayShowEntry = "托盘显示窗口";
inline constexpr const char* trayPauseEntry = "托盘暂停";
inline constexpr const char* trayQuitEntry = "托盘退出";

// Dialogs.
inline constexpr const char* folderDialog = "目录对话框";
inline constexpr const char* messageBox = "信息框";
inline constexpr const char* quitQuestion = "退出询问框";

} // namespace control

// Results list: number, lesson title, lesson id (one pixel wide), scrambled address.
namespace resultColumn {
inline constexpr int number = 0;
inline constexpr int title = 1;
inline constexpr int lessonId = 2;
inline constexpr int address = 3;
inline constexpr int count = 4;
} // namespace resultColumn

// Download list: number, title, file size, scrambled address, completion.
namespace downloadColumn {
inline constexpr int number = 0;
inline constexpr int title = 1;
inline constexpr int size = 2;
inline constexpr int address = 3;
inline constexpr int completion = 4;
inline constexpr int count = 5;
} // namespace downloadColumn
