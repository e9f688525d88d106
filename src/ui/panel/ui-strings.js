// Dictionaries (Russian and English, the same keys), the icon set and the
// brand mark. Icons are built as SVG elements, never from markup text.
(function () {
  'use strict';

  var COORD_HOST = 'coordinator.corvanta.app';
  var DIRECT_DOMAIN = 'direct.corvanta.app';

  // Full Russian plural rule: one / few / many.
  function ruPlural(n, one, few, many) {
    var m100 = n % 100, m10 = n % 10;
    if (m100 >= 11 && m100 <= 14) return many;
    if (m10 === 1) return one;
    if (m10 >= 2 && m10 <= 4) return few;
    return many;
  }
  function enPlural(n, one, many) { return n === 1 ? one : many; }
  function limitText(v) { return v > 0 ? String(v) : '\u221e'; }
  function httpWord(tls, mode) { return (mode === 'ip' || !tls) ? 'HTTP' : 'HTTPS'; }

  var EN = {
    pageTitle: 'corvanta \u2014 Control Panel',
    statusPill: function (tls, active, cacheMb, mode) {
      return httpWord(tls, mode) + ' \u00b7 ' + active + ' active \u00b7 ' + cacheMb + ' MiB';
    },
    tabConnect: 'Connect', tabReleases: 'Torrents', tabSearch: 'Search', tabServer: 'Server',
    pairTitle: 'Pairing request', pairSub: 'A device asks to connect to this server. Approve it only if it is yours.',
    approve: 'Approve', deny: 'Deny', pairApproved: 'Device connected', pairDenied: 'Request denied',
    secAddress: 'Server address', secAddressHint: 'Enter this address in the client app.',
    modeBase: 'Address', modeToken: 'With viewer token',
    badgeCoord: 'Automatic HTTPS', badgeCustomCoord: 'Own coordinator', badgeCustomHttps: 'Own HTTPS address', badgeIp: 'Plain HTTP',
    trustCoord: 'The certificate is issued automatically through the coordinator.',
    trustCustomCoord: 'Certificates come from your own coordinator.',
    trustCustomHttps: 'HTTPS is served under your own address.',
    trustIp: 'Traffic is not encrypted; use it only in a network you trust.',
    configureLink: 'Configure',
    captionBase: 'The app asks for pairing when it connects.',
    captionToken: 'Anyone with this address can watch without pairing.',
    copy: 'Copy', copiedInline: 'Copied',
    otherUrls: function (n) { return 'Fallback addresses (' + n + ')'; },
    otherUrlsNote: 'Use one of these when the main address is not reachable.',
    secDevices: 'Connected devices', secDevicesHint: 'Apps paired with this server, grouped by household.',
    noDevices: 'No devices connected yet.',
    disconnect: 'Disconnect', confirm: 'Confirm?', disconnected: 'Device disconnected',
    pairNotePh: 'Group label (optional), e.g. Anna',
    pairDupDevice: 'This device is already connected; approving adds it once more.',
    devicesCount: function (n) { return enPlural(n, '1 device', n + ' devices'); },
    groupDefaultName: function (i) { return 'Group ' + i; },
    renameGroup: 'Rename', groupNamePh: 'Group name', groupRenamed: 'Group renamed',
    disconnectGroup: 'Disconnect group', groupDisconnected: 'Group disconnected',
    devPrimary: 'primary', devLan: 'LAN', devNow: 'just now',
    devMinAgo: function (n) { return n + ' min ago'; },
    devHourAgo: function (n) { return n + ' h ago'; },
    devDayAgo: function (n) { return enPlural(n, '1 day ago', n + ' days ago'); },
    devAdded: function (d) { return 'added ' + d; },
    devSameDevice: function (groups) { return 'Same device key also in: ' + groups; },
    inactiveGroup: function (n) { return 'Inactive for more than ' + n + ' days'; },
    inactiveHint: 'These groups have not been seen for a long time.',
    pruneInactive: 'Disconnect inactive',
    pruneTitle: function (n) { return 'Disconnect groups inactive for ' + n + ' days?'; },
    pruneDesc: 'Their devices have to pair again to come back.',
    prunedDone: function (n) { return enPlural(n, '1 device disconnected', n + ' devices disconnected'); },
    noActiveDevices: 'No device was active recently.',
    searchPlaceholder: 'Filter by title or hash  (/)',
    filterAll: 'All', filterActive: function (n) { return 'Active (' + n + ')'; },
    clearCache: 'Clear cache',
    clearTitle: function (n) { return enPlural(n, 'Remove 1 stored torrent?', 'Remove ' + n + ' stored torrents?'); },
    clearDesc: 'Stored torrents and their data are removed from the server.',
    cancel: 'Cancel', clearDone: 'Cache cleared',
    groupLive: 'Active now', groupCached: 'Stored',
    filesWord: function (n) { return enPlural(n, '1 file', n + ' files'); },
    noReleases: 'No torrents yet.', nothingFound: 'Nothing found.',
    secIndexers: 'Search sources', secIndexersHint: 'Torznab indexers the server asks when a client searches.',
    addSource: 'Add source', addBtn: 'Add', saveBtn: 'Save', edit: 'Edit',
    srcNameLabel: 'Name', srcKindLabel: 'Kind', srcUrlLabel: 'URL', srcKeyLabel: 'API key',
    srcNamePh: 'My indexer', srcUrlPh: 'http://192.168.1.20:9117/api/v2.0/indexers/all/results/torznab', srcKeyPh: 'API key (optional)',
    apiKeyBadge: 'API key', srcUnreadable: 'Unreadable', srcDefaultName: 'Built-in indexer', srcDefaultBadge: 'Default',
    srcDefaultHint: 'Set by the server environment; it can be switched off but not edited here.',
    remove: 'Remove', noSources: 'No search sources yet.',
    clearBtn: 'Clear', undoClear: 'Keep', stateWillClear: 'will be removed', keepEmpty: 'Leave blank to keep current',
    secNetwork: 'Network', secNetworkHint: 'How client apps reach this server.',
    netLead: 'Choose how the server is reached from outside.',
    netInfoBtn: 'What do the modes mean?',
    netInfoCoord: 'Automatic: the server gets a certificate for its own host name through the coordinator.',
    netInfoCustom: 'Own address: you publish the server under your domain, behind a reverse proxy or with certificate files.',
    netInfoIp: 'IP only: plain HTTP addresses, no certificate.',
    netModeCoord: 'Automatic HTTPS', netModeCustom: 'Own address', netModeIp: 'IP only',
    netCoordWho: 'Coordinator',
    netCoordOfficial: 'Built-in (' + COORD_HOST + ')', netCoordCustom: 'Custom',
    netCoordOfficialHint: 'Host names under ' + DIRECT_DOMAIN + ', certificates through ' + COORD_HOST + '.',
    netCoordUrl: 'Coordinator URL', netDirectDomain: 'Domain zone', netCoordGuideLink: 'Setup guide',
    netCustomUrlLabel: 'Public HTTPS URL', netCustomVia: 'HTTPS via',
    netViaProxy: 'Reverse proxy', netViaCerts: 'Certificate files',
    netViaProxyHint: 'The proxy terminates HTTPS and forwards to this server over HTTP.',
    netCertPath: 'Certificate file', netKeyPath: 'Key file',
    netPortTitle: 'Port',
    netPortSummary: function (p, mode) { return (mode !== 'ip' && Number(p) === 443) ? '443 \u00b7 portless HTTPS' : String(p); },
    netPortLabel: 'Listen port', netPortPreset443: '443 (HTTPS)', netPortPreset8090: '8090 (default)',
    netPortHelp: function (p) { return 'The server runs on port ' + p + ' now; a change applies after a restart.'; },
    restartNeeded: function (running, configured) {
      return 'Restart the server to apply the changes (running on ' + running + ', configured ' + configured + ').';
    },
    secAccess: 'Owner access', secAccessHint: 'Credentials for this panel from other machines.',
    accessLead: 'Other machines open this panel with these credentials.',
    authUser: 'User name', authPass: 'New password', passSet: 'password set', passUnset: 'no password', reset: 'Reset',
    secEngine: 'Memory and engine', secEngineHint: 'How much memory torrents may use.',
    cacheMb: 'Cache size, MiB', cacheMbHelp: 'Payload kept in memory while streaming (at least 32 MiB).',
    engineAdvanced: 'Advanced',
    engineSummary: function (ra, dl, ul, cn) {
      return 'Read-ahead ' + ra + '% \u00b7 limits ' + limitText(dl) + '/' + limitText(ul) + ' \u00b7 ' + cn + ' conns';
    },
    readAhead: 'Read-ahead, %', dlLimit: 'Download limit, KB/s (0 = unlimited)', ulLimit: 'Upload limit, KB/s (0 = unlimited)',
    connsLimit: 'Connections per torrent',
    saveChanges: 'Save changes', unsaved: 'Unsaved changes', allSaved: 'All changes saved',
    saved: 'Settings saved', savedRestart: 'Saved \u2014 restart the server to apply port/HTTPS changes',
    stateSet: 'set', stateUnset: 'not set'
  };

  var RU = {
    pageTitle: 'corvanta \u2014 \u041f\u0430\u043d\u0435\u043b\u044c \u0443\u043f\u0440\u0430\u0432\u043b\u0435\u043d\u0438\u044f',
    statusPill: function (tls, active, cacheMb, mode) {
      return httpWord(tls, mode) + ' \u00b7 ' + active + ' \u0430\u043a\u0442\u0438\u0432\u043d\u044b\u0445 \u00b7 ' + cacheMb + ' \u041c\u0438\u0411';
    },
    tabConnect: 'Подключение', tabReleases: 'Раздачи', tabSearch: 'Поиск', tabServer: 'Сервер',
    pairTitle: 'Запрос на подключение', pairSub: 'Устройство просит доступ к серверу. Подтвердите, только если оно ваше.',
    approve: 'Подтвердить', deny: 'Отклонить', pairApproved: 'Устройство подключено', pairDenied: 'Запрос отклонён',
    secAddress: 'Адрес сервера', secAddressHint: 'Введите этот адрес в приложении.',
    modeBase: 'Адрес', modeToken: 'С токеном просмотра',
    badgeCoord: 'Автоматический HTTPS', badgeCustomCoord: 'Свой координатор', badgeCustomHttps: 'Свой HTTPS-адрес', badgeIp: 'Обычный HTTP',
    trustCoord: 'Сертификат выдаётся автоматически через координатор.',
    trustCustomCoord: 'Сертификаты выдаёт ваш собственный координатор.',
    trustCustomHttps: 'HTTPS работает на вашем собственном адресе.',
    trustIp: 'Трафик не шифруется; используйте только в доверенной сети.',
    configureLink: 'Настроить',
    captionBase: 'При подключении приложение запросит сопряжение.',
    captionToken: 'С этим адресом смотреть можно без сопряжения.',
    copy: 'Копировать', copiedInline: 'Скопировано',
    otherUrls: function (n) { return 'Запасные адреса (' + n + ')'; },
    otherUrlsNote: 'Используйте их, если основной адрес недоступен.',
    secDevices: 'Подключённые устройства', secDevicesHint: 'Приложения, сопряжённые с сервером, по группам.',
    noDevices: 'Пока нет подключённых устройств.',
    disconnect: 'Отключить', confirm: 'Точно?', disconnected: 'Устройство отключено',
    pairNotePh: 'Метка группы (необязательно), например Анна',
    pairDupDevice: 'Это устройство уже подключено; подтверждение добавит его ещё раз.',
    devicesCount: function (n) { return n + ' ' + ruPlural(n, 'устройство', 'устройства', 'устройств'); },
    groupDefaultName: function (i) { return 'Группа ' + i; },
    renameGroup: 'Переименовать', groupNamePh: 'Название группы', groupRenamed: 'Группа переименована',
    disconnectGroup: 'Отключить группу', groupDisconnected: 'Группа отключена',
    devPrimary: 'основное', devLan: 'ЛВС', devNow: 'только что',
    devMinAgo: function (n) { return n + ' мин назад'; },
    devHourAgo: function (n) { return n + ' ч назад'; },
    devDayAgo: function (n) { return n + ' ' + ruPlural(n, 'день', 'дня', 'дней') + ' назад'; },
    devAdded: function (d) { return 'добавлено ' + d; },
    devSameDevice: function (groups) { return 'Тот же ключ устройства в: ' + groups; },
    inactiveGroup: function (n) { return 'Неактивны дольше ' + n + ' ' + ruPlural(n, 'дня', 'дней', 'дней'); },
    inactiveHint: 'Эти группы давно не появлялись.',
    pruneInactive: 'Отключить неактивные',
    pruneTitle: function (n) { return 'Отключить группы, неактивные ' + n + ' ' + ruPlural(n, 'день', 'дня', 'дней') + '?'; },
    pruneDesc: 'Их устройствам придётся подключиться заново.',
    prunedDone: function (n) { return 'Отключено: ' + n + ' ' + ruPlural(n, 'устройство', 'устройства', 'устройств'); },
    noActiveDevices: 'Недавно активных устройств нет.',
    searchPlaceholder: 'Фильтр по названию или хешу  (/)',
    filterAll: 'Все', filterActive: function (n) { return 'Активные (' + n + ')'; },
    clearCache: 'Очистить кеш',
    clearTitle: function (n) { return 'Удалить ' + n + ' ' + ruPlural(n, 'сохранённую раздачу', 'сохранённые раздачи', 'сохранённых раздач') + '?'; },
    clearDesc: 'Сохранённые раздачи и их данные будут удалены с сервера.',
    cancel: 'Отмена', clearDone: 'Кеш очищен',
    groupLive: 'Активные сейчас', groupCached: 'Сохранённые',
    filesWord: function (n) { return n === 1 ? '1 файл' : (n < 5 ? n + ' файла' : n + ' файлов'); },
    noReleases: 'Раздач пока нет.', nothingFound: 'Ничего не найдено.',
    secIndexers: 'Источники поиска', secIndexersHint: 'Индексаторы Torznab, которые сервер опрашивает при поиске.',
    addSource: 'Добавить источник', addBtn: 'Добавить', saveBtn: 'Сохранить', edit: 'Изменить',
    srcNameLabel: 'Название', srcKindLabel: 'Тип', srcUrlLabel: 'Адрес', srcKeyLabel: 'API-ключ',
    srcNamePh: 'Мой индексатор', srcUrlPh: 'http://192.168.1.20:9117/api/v2.0/indexers/all/results/torznab', srcKeyPh: 'API-ключ (необязательно)',
    apiKeyBadge: 'API-ключ', srcUnreadable: 'Не читается', srcDefaultName: 'Встроенный индексатор', srcDefaultBadge: 'По умолчанию',
    srcDefaultHint: 'Задан окружением сервера; его можно выключить, но не изменить здесь.',
    remove: 'Удалить', noSources: 'Источников поиска пока нет.',
    clearBtn: 'Стереть', undoClear: 'Оставить', stateWillClear: 'будет удалён', keepEmpty: 'Оставьте пустым, чтобы не менять',
    secNetwork: 'Сеть', secNetworkHint: 'Как приложения находят сервер.',
    netLead: 'Выберите, как сервер доступен извне.',
    netInfoBtn: 'Что значат режимы?',
    netInfoCoord: 'Автоматически: сервер получает сертификат для своего имени через координатор.',
    netInfoCustom: 'Свой адрес: вы публикуете сервер под своим доменом, через обратный прокси или с файлами сертификата.',
    netInfoIp: 'Только IP: обычные HTTP-адреса без сертификата.',
    netModeCoord: 'Автоматический HTTPS', netModeCustom: 'Свой адрес', netModeIp: 'Только IP',
    netCoordWho: 'Координатор',
    netCoordOfficial: 'Встроенный (' + COORD_HOST + ')', netCoordCustom: 'Свой',
    netCoordOfficialHint: 'Имена в зоне ' + DIRECT_DOMAIN + ', сертификаты через ' + COORD_HOST + '.',
    netCoordUrl: 'Адрес координатора', netDirectDomain: 'Доменная зона', netCoordGuideLink: 'Инструкция по настройке',
    netCustomUrlLabel: 'Публичный HTTPS-адрес', netCustomVia: 'HTTPS через',
    netViaProxy: 'Обратный прокси', netViaCerts: 'Файлы сертификата',
    netViaProxyHint: 'Прокси принимает HTTPS и передаёт запросы серверу по HTTP.',
    netCertPath: 'Файл сертификата', netKeyPath: 'Файл ключа',
    netPortTitle: 'Порт',
    netPortSummary: function (p, mode) { return (mode !== 'ip' && Number(p) === 443) ? '443 \u00b7 HTTPS без порта' : String(p); },
    netPortLabel: 'Порт сервера', netPortPreset443: '443 (HTTPS)', netPortPreset8090: '8090 (по умолчанию)',
    netPortHelp: function (p) { return 'Сейчас сервер работает на порту ' + p + '; изменение вступит в силу после перезапуска.'; },
    restartNeeded: function (running, configured) {
      return 'Перезапустите сервер, чтобы применить изменения (сейчас ' + running + ', задан ' + configured + ').';
    },
    secAccess: 'Доступ владельца', secAccessHint: 'Логин и пароль панели для других компьютеров.',
    accessLead: 'С других компьютеров панель открывается с этими данными.',
    authUser: 'Имя пользователя', authPass: 'Новый пароль', passSet: 'пароль задан', passUnset: 'пароля нет', reset: 'Сбросить',
    secEngine: 'Память и движок', secEngineHint: 'Сколько памяти могут занимать раздачи.',
    cacheMb: 'Размер кеша, МиБ', cacheMbHelp: 'Данные, которые держатся в памяти при просмотре (не меньше 32 МиБ).',
    engineAdvanced: 'Дополнительно',
    engineSummary: function (ra, dl, ul, cn) {
      return 'Упреждение ' + ra + '% \u00b7 лимиты ' + limitText(dl) + '/' + limitText(ul) + ' \u00b7 ' + cn + ' соед.';
    },
    readAhead: 'Упреждающее чтение, %', dlLimit: 'Лимит загрузки, КБ/с (0 = без лимита)', ulLimit: 'Лимит отдачи, КБ/с (0 = без лимита)',
    connsLimit: 'Соединений на раздачу',
    saveChanges: 'Сохранить изменения', unsaved: 'Есть несохранённые изменения', allSaved: 'Все изменения сохранены',
    saved: 'Настройки сохранены', savedRestart: 'Сохранено — перезапустите сервер, чтобы применить порт и HTTPS',
    stateSet: 'задан', stateUnset: 'не задан'
  };

  var SVG_NS = 'http://www.w3.org/2000/svg';
  var ICONS = {
    bolt: ['M13 2 4 14h7l-1 8 9-12h-7l1-8z'],
    tv: ['M3 6h18v11H3z', 'M8 21h8', 'M12 17v4'],
    desktop: ['M3 4h18v12H3z', 'M8 20h8', 'M12 16v4'],
    phone: ['M7 2h10v20H7z', 'M11 18h2'],
    tablet: ['M5 3h14v18H5z', 'M11 18h2'],
    edit: ['M4 20h4L19 9l-4-4L4 16v4z', 'M13 7l4 4'],
    globe: ['M12 3a9 9 0 1 0 0 18 9 9 0 1 0 0-18z', 'M3 12h18', 'M12 3c3 3 3 15 0 18', 'M12 3c-3 3-3 15 0 18'],
    lock: ['M5 11h14v10H5z', 'M8 11V7a4 4 0 0 1 8 0v4'],
    copy: ['M9 9h11v11H9z', 'M5 15H4V4h11v1'],
    check: ['M5 12l5 5L20 7'],
    trash: ['M4 7h16', 'M9 7V4h6v3', 'M6 7l1 13h10l1-13', 'M10 11v6', 'M14 11v6'],
    search: ['M11 4a7 7 0 1 0 0 14 7 7 0 1 0 0-14z', 'M16 16l5 5'],
    play: ['M7 4l13 8-13 8z'],
    info: ['M12 3a9 9 0 1 0 0 18 9 9 0 1 0 0-18z', 'M12 11v6', 'M12 7.5v.5']
  };

  function svgEl(name, attrs) {
    var el = document.createElementNS(SVG_NS, name);
    Object.keys(attrs).forEach(function (k) { el.setAttribute(k, String(attrs[k])); });
    return el;
  }

  // One line icon; an unknown name gives an empty icon of the same size.
  function iconSvg(name, size) {
    var s = size || 16;
    var svg = svgEl('svg', {
      width: s, height: s, viewBox: '0 0 24 24', fill: 'none', stroke: 'currentColor',
      'stroke-width': 1.9, 'stroke-linecap': 'round', 'stroke-linejoin': 'round',
      'aria-hidden': 'true', 'class': 'cv-icon'
    });
    (ICONS[name] || []).forEach(function (d) { svg.appendChild(svgEl('path', { d: d })); });
    return svg;
  }

  function brandSvg(size) {
    var s = size || 28;
    var svg = svgEl('svg', { width: s, height: s, viewBox: '0 0 64 64', 'aria-hidden': 'true', 'class': 'cv-brand-mark' });
    svg.appendChild(svgEl('path', {
      d: 'M16 12 L52 32 L16 52 Z', fill: '#3b82f6', 'fill-opacity': 0.35, stroke: '#60a5fa',
      'stroke-width': 4.5, 'stroke-linejoin': 'round'
    }));
    svg.appendChild(svgEl('circle', { cx: 16, cy: 12, r: 6.5, fill: '#3b82f6' }));
    svg.appendChild(svgEl('circle', { cx: 16, cy: 52, r: 6.5, fill: '#38bdf8' }));
    svg.appendChild(svgEl('circle', { cx: 52, cy: 32, r: 7, fill: '#e0f2fe' }));
    return svg;
  }

  window.CorvantaStrings = {
    RU: RU, EN: EN, iconSvg: iconSvg, brandSvg: brandSvg,
    coordinatorHost: COORD_HOST,
    coordinatorUrl: 'https://' + COORD_HOST,
    directDomain: DIRECT_DOMAIN
  };
})();
