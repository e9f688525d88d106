// Server tab: network mode, port, owner access, memory and engine; edits go
// into the draft and are sent together with "Save changes".
(function () {
  'use strict';
  var MiB = 1048576;

  function num(v, fallback) {
    var n = Number(v);
    return (v === '' || v === null || v === undefined || !isFinite(n)) ? fallback : n;
  }

  // The patch sent to "/api/config" from the draft.
  function draftPatch(d) {
    var mode = d.networkMode;
    var coordCustom = mode === 'coordinator' && d.coordSource === 'custom';
    var custom = mode === 'custom';
    var certs = custom && d.httpsVia === 'certs';
    var port = parseInt(d.listenPort, 10);
    var ra = num(d.readAhead, 95);
    var patch = {
      networkMode: mode,
      coordinatorUrl: coordCustom ? String(d.coordinatorUrl || '').trim() : '',
      directDomain: coordCustom ? String(d.directDomain || '').trim() : '',
      customUrl: custom ? String(d.customUrl || '').trim() : '',
      httpsVia: custom ? d.httpsVia : 'proxy',
      tlsCertFile: certs ? String(d.tlsCertFile || '').trim() : '',
      tlsKeyFile: certs ? String(d.tlsKeyFile || '').trim() : '',
      listenPort: isNaN(port) ? 8090 : port,
      authUsername: String(d.authUsername || '').trim(),
      CacheSize: Math.max(32, Math.round(num(d.cacheMb, 32))) * MiB,
      ReaderReadAhead: ra === 0 ? 95 : Math.round(ra),
      DownloadRateLimit: Math.round(num(d.dlLimit, 0)),
      UploadRateLimit: Math.round(num(d.ulLimit, 0)),
      ConnectionsLimit: Math.round(num(d.connsLimit, 100))
    };
    if (d.authPassword) patch.authPassword = d.authPassword;
    return patch;
  }

  function submitServerDraft(ctx) {
    var t = ctx.t, st = ctx.state;
    return ctx.postJson('api/config', draftPatch(st.draft)).then(function (res) {
      st.dirty = false;
      ctx.showToast(res.restartRequired ? t('savedRestart') : t('saved'), false);
      return ctx.refresh();
    }).catch(function (e) { ctx.showToast(e && e.message ? e.message : String(e), true); });
  }

  function input(ctx, id, field, opts) {
    var o = opts || {};
    return ctx.h('input', { class: 'cv-input', id: id, type: o.type || 'text', value: ctx.state.draft[field] === undefined ? '' : String(ctx.state.draft[field]),
      placeholder: o.placeholder || '', min: o.min, max: o.max, autocomplete: o.autocomplete || 'off',
      on: { input: function (e) { ctx.setDraft(field, e.target.value); } } });
  }
  function field(ctx, label, control, help) {
    var h = ctx.h;
    return h('label', { class: 'cv-field' }, h('span', { class: 'cv-field-label', text: label }), control,
      help ? h('span', { class: 'cv-help', text: help }) : null);
  }
  function choice(ctx, name, field, options) {
    var h = ctx.h, d = ctx.state.draft;
    return h('div', { class: 'cv-seg cv-seg-wrap', attrs: { role: 'radiogroup' } }, options.map(function (o) {
      return h('button', { class: 'cv-seg-btn' + (d[field] === o.value ? ' is-on' : ''), type: 'button', id: name + '-' + o.value,
        text: o.label, attrs: { role: 'radio', 'aria-checked': d[field] === o.value ? 'true' : 'false' },
        on: { click: function () { if (o.apply) o.apply(); ctx.setDraft(field, o.value); } } });
    }));
  }
  function section(ctx, id, title, hint, kids) {
    var h = ctx.h;
    return h('section', { class: 'cv-section cv-card', id: id },
      h('div', { class: 'cv-section-head' }, h('h2', { text: title }), h('p', { class: 'cv-muted', text: hint })), kids);
  }

  function renderNetwork(ctx) {
    var h = ctx.h, t = ctx.t, st = ctx.state, d = st.draft, S = ctx.strings;
    var net = (st.status && st.status.network) || {};
    var mode = d.networkMode;
    return section(ctx, 'sec-network', t('secNetwork'), t('secNetworkHint'), [
      h('p', { class: 'cv-small' }, t('netLead'), ' ',
        h('button', { class: 'cv-link-btn', type: 'button', id: 'cv-net-info', attrs: { 'aria-expanded': st.netInfoOpen ? 'true' : 'false' },
          on: { click: function () { ctx.setState({ netInfoOpen: !st.netInfoOpen }); } } }, ctx.icon('info', 14), t('netInfoBtn'))),
      st.netInfoOpen ? h('ul', { class: 'cv-info-list cv-small' },
        h('li', { text: t('netInfoCoord') }), h('li', { text: t('netInfoCustom') }), h('li', { text: t('netInfoIp') })) : null,
      choice(ctx, 'cv-net-mode', 'networkMode', [
        { value: 'coordinator', label: t('netModeCoord') },
        { value: 'custom', label: t('netModeCustom') },
        { value: 'ip', label: t('netModeIp') }]),
      mode === 'coordinator' ? h('div', { class: 'cv-sub' },
        h('span', { class: 'cv-field-label', text: t('netCoordWho') }),
        choice(ctx, 'cv-coord', 'coordSource', [
          { value: 'official', label: t('netCoordOfficial'), apply: function () {
            d.coordinatorUrl = S.coordinatorUrl; d.directDomain = S.directDomain;
          } },
          { value: 'custom', label: t('netCoordCustom') }]),
        d.coordSource === 'official' ? h('p', { class: 'cv-help' }, t('netCoordOfficialHint'), ' ',
          h('a', { class: 'cv-link', href: S.coordinatorUrl + '/guide', target: '_blank', rel: 'noopener noreferrer', text: t('netCoordGuideLink') }))
          : [field(ctx, t('netCoordUrl'), input(ctx, 'cv-coord-url', 'coordinatorUrl', { placeholder: S.coordinatorUrl })),
            field(ctx, t('netDirectDomain'), input(ctx, 'cv-direct-domain', 'directDomain', { placeholder: S.directDomain }))]) : null,
      mode === 'custom' ? h('div', { class: 'cv-sub' },
        field(ctx, t('netCustomUrlLabel'), input(ctx, 'cv-custom-url', 'customUrl', { type: 'url', placeholder: 'https://media.example.org' })),
        h('span', { class: 'cv-field-label', text: t('netCustomVia') }),
        choice(ctx, 'cv-via', 'httpsVia', [{ value: 'proxy', label: t('netViaProxy') }, { value: 'certs', label: t('netViaCerts') }]),
        d.httpsVia === 'certs' ? [
          field(ctx, t('netCertPath'), input(ctx, 'cv-cert-file', 'tlsCertFile', { placeholder: '/etc/ssl/cert.pem' })),
          field(ctx, t('netKeyPath'), input(ctx, 'cv-key-file', 'tlsKeyFile', { placeholder: '/etc/ssl/key.pem' }))]
          : h('p', { class: 'cv-help', text: t('netViaProxyHint') })) : null,
      net.restartRequired ? h('p', { class: 'cv-warn-line', id: 'cv-restart-note', text: t('restartNeeded', net.runningPort, net.configuredPort) }) : null,
      renderPort(ctx, net)
    ]);
  }

  function renderPort(ctx, net) {
    var h = ctx.h, t = ctx.t, st = ctx.state, d = st.draft;
    return h('details', { class: 'cv-details', id: 'cv-port', open: st.portOpen,
      on: { toggle: function (e) { if (st.portOpen !== e.target.open) { st.portOpen = e.target.open; } } } },
      h('summary', {}, t('netPortTitle') + ': ', h('span', { class: 'cv-num', text: t('netPortSummary', d.listenPort, d.networkMode) })),
      field(ctx, t('netPortLabel'), input(ctx, 'cv-listen-port', 'listenPort', { type: 'number', min: 1, max: 65535 }),
        t('netPortHelp', net.runningPort || (st.status && st.status.port) || '')),
      h('div', { class: 'cv-presets' },
        [[443, t('netPortPreset443')], [8090, t('netPortPreset8090')], [8443, '8443']].map(function (p) {
          return h('button', { class: 'cv-chip' + (Number(d.listenPort) === p[0] ? ' is-on' : ''), type: 'button', text: p[1],
            on: { click: function () { ctx.setDraft('listenPort', p[0]); } } });
        })));
  }

  function renderAccess(ctx) {
    var h = ctx.h, t = ctx.t, st = ctx.state;
    var has = !!(st.status && st.status.hasPassword);
    var key = 'reset-pass';
    return section(ctx, 'sec-access', t('secAccess'), t('secAccessHint'), [
      h('p', { class: 'cv-small cv-muted', text: t('accessLead') }),
      field(ctx, t('authUser'), input(ctx, 'cv-auth-user', 'authUsername', { autocomplete: 'username' })),
      h('label', { class: 'cv-field' },
        h('span', { class: 'cv-field-label' }, t('authPass'),
          h('span', { class: 'cv-badge' + (has ? ' cv-badge-ok' : ''), id: 'cv-pass-state', text: has ? t('passSet') : t('passUnset') })),
        h('div', { class: 'cv-inline' },
          input(ctx, 'cv-auth-pass', 'authPassword', { type: 'password', placeholder: t('keepEmpty'), autocomplete: 'new-password' }),
          h('button', { class: 'cv-btn cv-btn-small' + (ctx.isArmed(key) ? ' cv-btn-danger' : ''), type: 'button', id: 'cv-reset-pass',
            disabled: !has, text: ctx.isArmed(key) ? t('confirm') : t('reset'),
            on: { click: function () {
              ctx.confirmAction(key, function () { ctx.act(ctx.postJson('api/config', { clearPassword: true }), t('saved')); });
            } } })))
    ]);
  }

  function renderEngine(ctx) {
    var h = ctx.h, t = ctx.t, st = ctx.state, d = st.draft;
    return section(ctx, 'sec-engine', t('secEngine'), t('secEngineHint'), [
      field(ctx, t('cacheMb'), input(ctx, 'cv-cache-mb', 'cacheMb', { type: 'number', min: 32 }), t('cacheMbHelp')),
      h('div', { class: 'cv-presets' }, [64, 128, 256, 512].map(function (mb) {
        return h('button', { class: 'cv-chip' + (Number(d.cacheMb) === mb ? ' is-on' : ''), type: 'button', text: mb + ' MiB',
          on: { click: function () { ctx.setDraft('cacheMb', mb); } } });
      })),
      h('details', { class: 'cv-details', id: 'cv-engine-adv' },
        h('summary', {}, t('engineAdvanced') + ' \u00b7 ',
          h('span', { class: 'cv-muted cv-num', text: t('engineSummary', num(d.readAhead, 95), num(d.dlLimit, 0), num(d.ulLimit, 0), num(d.connsLimit, 100)) })),
        h('div', { class: 'cv-grid' },
          field(ctx, t('readAhead'), input(ctx, 'cv-read-ahead', 'readAhead', { type: 'number', min: 5, max: 100 })),
          field(ctx, t('connsLimit'), input(ctx, 'cv-conns', 'connsLimit', { type: 'number', min: 1, max: 10000 })),
          field(ctx, t('dlLimit'), input(ctx, 'cv-dl-limit', 'dlLimit', { type: 'number', min: 0 })),
          field(ctx, t('ulLimit'), input(ctx, 'cv-ul-limit', 'ulLimit', { type: 'number', min: 0 }))))
    ]);
  }

  function renderServerTab(ctx) {
    var h = ctx.h, t = ctx.t, st = ctx.state;
    return h('div', { class: 'cv-server' },
      renderNetwork(ctx), renderAccess(ctx), renderEngine(ctx),
      h('div', { class: 'cv-footer' + (st.dirty ? ' is-dirty' : '') },
        h('span', { class: 'cv-small', id: 'cv-save-state' },
          h('span', { class: 'cv-dot ' + (st.dirty ? 'cv-dot-warn' : 'cv-dot-ok') }), st.dirty ? t('unsaved') : t('allSaved')),
        h('button', { class: 'cv-btn cv-btn-primary', id: 'cv-save', text: t('saveChanges'),
          on: { click: function () { submitServerDraft(ctx); } } })));
  }

  window.CorvantaServer = { renderServerTab: renderServerTab, draftPatch: draftPatch };
})();
