// This file is stored as UTF-8 and compiled with -fexec-charset=CP1251: every literal below
// reaches the program as Windows-1251 bytes.
#include "updater/texts.h"

namespace tollivane::texts {

const std::string_view kCredit = "Updater made by the Tollivane updater team\n";
const std::string_view kBackendPrefix = "Backend provided by ";
const std::string_view kPrompt = "Укажите номер версии для загузки >";

const std::string_view kInitialising = "Инициализация CURL для скачивания...\n";
const std::string_view kInitialised = "CURL инициализирован!\n";
const std::string_view kDownloading =
    "Скачивание файла в рабочую директорию... Не закрывайте окно!\n";
const std::string_view kDownloaded = "Файл загружен!\n";
const std::string_view kNoHandle = "Ошибка инициализации CURL - невозможно скачать файл...\n";

const std::string_view kVersionTooLong = "Ошибка: слишком длинный номер версии.\n";

const std::string_view kPressAnyKey = "Нажмите любую клавишу для выхода...";

const std::string_view kVersionNotFound =
    "Ошибка: такой версии нет на сервере. Проверьте номер версии.\n";
const std::string_view kServerRefused = "Ошибка: сервер отказал в загрузке файла.\n";
const std::string_view kUnexpectedAnswer = "Ошибка: сервер вместо файла прислал другой ответ.\n";
const std::string_view kConnectionFailed =
    "Ошибка: не удалось подключиться к серверу. Проверьте подключение к интернету.\n";
const std::string_view kSecureChannelFailed =
    "Ошибка: не удалось установить защищённое соединение с сервером.\n";
const std::string_view kOutOfDateBefore = "Ошибка: на компьютере установлена дата ";
const std::string_view kOutOfDateServer = ", а сертификат сервера";
const std::string_view kOutOfDateProxy = ", а сертификат прокси-сервера ";
const std::string_view kOutOfDateAfter =
    " на эту дату недействителен. Проверьте дату, время и часовой пояс компьютера.\n";
const std::string_view kInsecureRedirect =
    "Ошибка: сервер перенаправил загрузку на незащищённый адрес, загрузка отменена.\n";
const std::string_view kTransferCut = "Ошибка: соединение оборвалось, файл получен не полностью.\n";
const std::string_view kTransferStalled =
    "Ошибка: сервер слишком долго ничего не присылает, загрузка прервана.\n";
const std::string_view kDiskWriteFailed =
    "Ошибка: не удалось записать файл на диск (нет места или нет доступа).\n";
const std::string_view kNoFolderAccess =
    "Ошибка: нет доступа к папке игры. Запустите программу от имени администратора или "
    "перенесите игру из Program Files.\n";
const std::string_view kTargetInUse =
    "Ошибка: файл игры занят другой программой. Закройте игру и повторите.\n";
const std::string_view kTargetHeld =
    "Файл игры занят другой программой. Закройте игру: скачанная версия будет установлена, как "
    "только файл освободится.\n";
const std::string_view kDownloadFailed = "Ошибка: файл скачать не удалось.\n";
const std::string_view kFolderMissingBefore = "Ошибка: папка \"";
const std::string_view kFolderMissingAfter = "\" не найдена. Запустите программу из папки игры.\n";
const std::string_view kTargetIsFolderBefore = "Ошибка: на месте файла игры \"";
const std::string_view kTargetIsFolderAfter =
    "\" находится папка. Переименуйте или удалите её и повторите.\n";
const std::string_view kDanglingLinkBefore = "Ошибка: ссылка \"";
const std::string_view kDanglingLinkAfter =
    "\" ведёт к файлу, которого нет. Исправьте или удалите ссылку и повторите.\n";
const std::string_view kDetailPrefix = "Подробности: ";
const std::string_view kTargetUnchanged = "Имеющийся файл не изменён.\n";

const std::string_view kProxyWantsLogin = "Ошибка: прокси-сервер требует вход (HTTP 407).\n";
const std::string_view kProxyFailed = "Ошибка: не удалось подключиться через прокси-сервер ";
const std::string_view kProxyFailedEnd = ".\n";
const std::string_view kProxySecureChannelFailed =
    "Ошибка: не удалось установить защищённое соединение с прокси-сервером ";
const std::string_view kProxySettingUnreadable = "Ошибка: настройка прокси-сервера ";
const std::string_view kProxySettingUnreadableEnd = " записана с ошибкой. Исправьте её.\n";
const std::string_view kProxyAddressUnread = "(адрес не разобран)";
const std::string_view kProxyFromVariable = "Прокси-сервер задан переменной окружения ";
const std::string_view kProxyFromVariableEnd = ".\n";
const std::string_view kProxyFromWindows = "Прокси-сервер взят из настроек прокси Windows.\n";

const std::string_view kDigestMismatch =
    "Ошибка: загруженный файл не совпадает с опубликованным (контрольная сумма SHA-256).\n";
const std::string_view kDigestMatched = "Файл совпадает с опубликованным (SHA-256).\n";
const std::string_view kAlreadyInstalled =
    "Эта версия уже установлена: файл игры совпадает с опубликованным (SHA-256), скачивать "
    "нечего.\n";
const std::string_view kRecentVersionsPrefix = "Последние версии на сервере: ";

const std::string_view kRetryCutAt = "Соединение прервалось на ";
const std::string_view kRetryStalledAt = "Сервер перестал присылать данные на ";
const std::string_view kRetryCut = "Соединение прервалось.";
const std::string_view kRetryStalled = "Сервер перестал присылать данные.";
const std::string_view kRetryNoConnection = "Не удалось подключиться к серверу.";
const std::string_view kRetryNoProxy = "Не удалось подключиться через прокси-сервер ";
const std::string_view kRetryNoProxyEnd = ".";
const std::string_view kRetryServerBusy = "Сервер временно не может отдать файл (HTTP ";
const std::string_view kRetryServerBusyEnd = ").";
const std::string_view kRetryStartingAgain =
    "Файл на сервере изменился или его нельзя докачать с места обрыва: загрузка начинается "
    "заново.\n";
const std::string_view kRetryNotAsPublished =
    "Загруженный файл не совпадает с опубликованным, он будет загружен заново.";
const std::string_view kRetryAssemblyNotAsPublished =
    "Файл, собранный из установленной версии и загруженных частей, не совпадает с опубликованным, "
    "он будет загружен целиком.";
const std::string_view kRetryAgain = " Повтор";
const std::string_view kRetryIn = " через ";
const std::string_view kRetrySeconds = " с";
const std::string_view kRetryAttempt = " (попытка ";
const std::string_view kRetryOf = " из ";
const std::string_view kRetryEnd = "...\n";

const std::string_view kProgressOf = " из ";
const std::string_view kMegabytes = " МБ";
const std::string_view kMegabytesPerSecond = " МБ/с";
const std::string_view kTimeLeft = "осталось ";
const std::string_view kAwaitingDigest = "Проверка по опубликованной контрольной сумме...";

const std::string_view kTitleBetween = " — ";
const std::string_view kTitleRetryWait = "Ожидание повтора";
const std::string_view kTitleChecking = "Проверка";

const std::string_view kSummaryDownloaded = "Загружено ";
const std::string_view kSummaryDuration = " за ";
const std::string_view kSummaryReused = ", из установленной версии взято ";

}  // namespace tollivane::texts
