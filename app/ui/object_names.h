/*
 * Defines the string constants that widgets take as their Qt object names, grouped by the part of
 * the interface they belong to. A widget's constructor passes one to setObjectName, as the header
 * and rail do, and a search by the same constant then finds that widget. The values are distinct
 * and are matched exactly, case included. Being inline constexpr, the constants can be included in
 * many source files without duplicate definitions. The header and rail convert theirs with
 * QString::fromLatin1, so those values must stay within Latin-1.
 */
#pragma once

// Object names that tests and the desktop harness find widgets by. A screen's element key is
// its object name; screens add theirs here.
namespace velmor::object_names {

// Start-up and shell.
inline constexpr const char *kSplash = "splash";
// Code that uses the constant follows a changed value after a rebuild, but a search that spells
// out the string stops matching.
inline constexpr const char *kRoutePlaceholder = "routePlaceholder";
inline constexpr const char *kReleaseErrorFallback = "releaseErrorFallback";
inline constexpr const char *kEnvironmentSpinner = "environmentSpinner";
inline constexpr const char *kEnvironmentError = "environmentError";
inline constexpr const char *kEnvironmentRetry = "environmentRetry";
inline constexpr const char *kAuthGateSpinner = "authGateSpinner";
inline constexpr const char *kMainGateSpinner = "mainGateSpinner";

// Environment views.
inline constexpr const char *kEnvironmentBadge = "environment-badge";
// Spelling differs between entries, with camel case here and hyphens in the badge above, so a
// value cannot be worked out from its constant's name.
inline constexpr const char *kEnvironmentHostRow = "environmentHostRow";
inline constexpr const char *kEnvironmentHostLabel = "environmentHostLabel";
inline constexpr const char *kEnvironmentHostValue = "environmentHostValue";

// Overlays.
inline constexpr const char *kOverlayScrim = "overlayScrim";
inline constexpr const char *kPlatformAlert = "platformAlert";
// The parts of an alert extend the alert's own name. An exact search for platformAlert finds the
// alert alone, while a prefix match would also return its title, message and button.
inline constexpr const char *kPlatformAlertTitle = "platformAlertTitle";
inline constexpr const char *kPlatformAlertMessage = "platformAlertMessage";
inline constexpr const char *kPlatformAlertOk = "platformAlertOk";
inline constexpr const char *kToast = "toast";
inline constexpr const char *kToastMessage = "toastMessage";
inline constexpr const char *kToastAction = "toastAction";
inline constexpr const char *kSlideOverModal = "slideOverModal";
inline constexpr const char *kSlideOverHeader = "slideOverHeader";
inline constexpr const char *kSlideOverTitle = "slideOverTitle";
inline constexpr const char *kSlideOverClose = "slideOverClose";
inline constexpr const char *kSlideOverBody = "slideOverBody";

// The UI kit.
inline constexpr const char *kDataLoading = "dataLoading";
// As with the alert, the container's name is a prefix of its parts' names here and in the error
// and stalled groups, so match the whole string.
inline constexpr const char *kDataLoadingIndicator = "dataLoadingIndicator";
inline constexpr const char *kErrorOccurred = "errorOccurred";
inline constexpr const char *kErrorOccurredText = "errorOccurredText";
inline constexpr const char *kErrorOccurredRefresh = "errorOccurredRefresh";
inline constexpr const char *kLoadingStalled = "loadingStalled";
inline constexpr const char *kLoadingStalledScroll = "loadingStalledScroll";
inline constexpr const char *kLoadingStalledCard = "loadingStalledCard";
inline constexpr const char *kLoadingStalledRetry = "loadingStalledRetry";
inline constexpr const char *kStatusIndicator = "statusIndicator";
inline constexpr const char *kStatusLights = "statusLights";
inline constexpr const char *kStatusInternetLight = "statusInternetLight";
inline constexpr const char *kStatusVpnLight = "statusVpnLight";
inline constexpr const char *kStatusLine = "statusLine";
inline constexpr const char *kStatusSubtitle = "statusSubtitle";
inline constexpr const char *kDownloadSpeedCard = "downloadSpeedCard";
inline constexpr const char *kUploadSpeedCard = "uploadSpeedCard";
inline constexpr const char *kConnectedTime = "connectedTime";
inline constexpr const char *kProtocolBadge = "protocolBadge";
inline constexpr const char *kServerSelectorCard = "serverSelectorCard";
// Qt does not require object names to be unique. If several cards carry this name at once,
// findChild returns just one of them and findChildren is needed for the rest.
inline constexpr const char *kServerCard = "serverCard";
inline constexpr const char *kServerCardAction = "server-card-action-primary";
// Differs from the action above only in its last part, slot against primary, so a search cut short
// at server-card-action would match both.
inline constexpr const char *kServerCardActionSlot = "server-card-action-slot";
inline constexpr const char *kServerCardFavorite = "server-card-favorite-button";
inline constexpr const char *kServerCardLoad = "serverCardLoad";
inline constexpr const char *kServerCardPing = "serverCardPing";
inline constexpr const char *kServerCardStatusPill = "serverCardStatusPill";
inline constexpr const char *kQuickConnectCard = "quickConnectCard";
inline constexpr const char *kServerFilterAll = "serverFilterAll";
inline constexpr const char *kServerFilterFavorites = "serverFilterFavorites";
inline constexpr const char *kServerFilterRecent = "serverFilterRecent";
inline constexpr const char *kServerSearchField = "serverSearchField";
inline constexpr const char *kProfileHeader = "profileHeader";

// The main screen: header, side rail, banners, tabs and the first-run prompts.
inline constexpr const char *kMainScreen = "velmorvpn.main.screen";
inline constexpr const char *kMainTabs = "mainTabs";
// The tab values do not follow their constants: the dashboard is HomeScreen and the settings tab
// is ProfileScreen. Searching for a string built from the constant's name finds nothing.
inline constexpr const char *kDashboardTab = "HomeScreen";
inline constexpr const char *kServersTab = "ServersScreen";
inline constexpr const char *kSettingsTab = "ProfileScreen";
inline constexpr const char *kTabPlaceholderTitle = "tabPlaceholderTitle";
inline constexpr const char *kHeader = "velmorHeader";
// Starts with a capital, unlike the header's own name. Object names are compared with case, so
// headerThemeToggle would not match.
inline constexpr const char *kHeaderThemeToggle = "HeaderThemeToggle";
inline constexpr const char *kSidebar = "velmorSidebar";
// The rail's constructor gives these three to its destinations in this order, at indexes 0, 1 and
// 2.
inline constexpr const char *kRailDashboard = "velmorRailItem-Dashboard";
inline constexpr const char *kRailServers = "velmorRailItem-Servers";
inline constexpr const char *kRailSettings = "velmorRailItem-Settings";
// This widget and the sign-out one exist only when the rail is built with actions; otherwise a
// search for either name returns null.
inline constexpr const char *kRailThemeToggle = "velmorRailAction-Theme";
inline constexpr const char *kRailSignOut = "velmorRailAction-SignOut";
inline constexpr const char *kEmailConfirmationBanner = "emailConfirmationBanner";
inline constexpr const char *kEmailConfirmationDismiss = "emailConfirmationDismiss";
// The three update banner values share the macDirectUpdate prefix, which their constants do not
// show.
inline constexpr const char *kUpdateBanner = "macDirectUpdateBanner";
inline constexpr const char *kUpdateDownload = "macDirectUpdateDownload";
inline constexpr const char *kUpdateDismiss = "macDirectUpdateDismiss";
inline constexpr const char *kDoubleVpnRememberedStay = "doubleVpnRememberedStay";
inline constexpr const char *kDoubleVpnAskAgain = "doubleVpnAskAgain";
// Contains the whole value of kDoubleVpnRememberedStay, so a prefix search for that one would
// return this as well.
inline constexpr const char *kDoubleVpnRememberedStayClose = "doubleVpnRememberedStayClose";
inline constexpr const char *kKeepInTrayDialog = "keepInTrayDialog";
inline constexpr const char *kKeepInTrayNotNow = "trayPromptNotNow";
// The value ends in KeepMenuBar although the constant speaks of the tray, and the two buttons do
// not share the dialog's keepInTray prefix.
inline constexpr const char *kKeepInTrayKeep = "trayPromptKeepMenuBar";
inline constexpr const char *kUsageNotice = "usageStatisticsNotice";
inline constexpr const char *kUsageNoticeTurnOff = "usageStatisticsNoticeTurnOff";
inline constexpr const char *kUsageNoticeOk = "usageStatisticsNoticeOk";
inline constexpr const char *kPromptTitle = "promptTitle";
inline constexpr const char *kPromptBody = "promptBody";
// The servers tab.
inline constexpr const char *kServersScroll = "serversScroll";
inline constexpr const char *kServersPullIndicator = "serversPullIndicator";
// The one value in the servers group that does not begin with servers, so a search by that prefix
// misses the heading.
inline constexpr const char *kServersHeading = "availableLocationsTitle";
inline constexpr const char *kServersQuickConnect = "serversQuickConnect";
inline constexpr const char *kServersQuickConnectTitle = "serversQuickConnectTitle";
inline constexpr const char *kServersQuickConnectStrip = "serversQuickConnectStrip";
// The value has Empty in it where the constant does not.
inline constexpr const char *kServersFavoritesHint = "serversFavoritesEmptyHint";
inline constexpr const char *kServersList = "serversList";

} // namespace velmor::object_names
