// Pairing requests (shown on every tab) and the list of connected devices.
(function () {
  'use strict';
  var DAY_MS = 86400000;
  var noteDrafts = {};  // pairing code -> typed group label
  var renameDrafts = {};  // group id -> typed name

  function normCode(text) { return String(text || '').toUpperCase().replace(/[^A-Z0-9]/g, ''); }

  function queryCode() {
    try {
      var c = new URLSearchParams(window.location.search).get('code');
      return c ? c.trim().toUpperCase() : '';
    } catch (e) { return ''; }
  }
  function dropQueryCode(code) {
    var q = queryCode();
    if (!q || normCode(q) !== normCode(code)) return;
    try {
      var url = new URL(window.location.href);
      url.searchParams.delete('code');
      window.history.replaceState(null, '', url.pathname + url.search + url.hash);
    } catch (e) { /* ignored */ }
  }

  // The device kind when known, else a guess from the label.
  function deviceIcon(kind, label) {
    var k = String(kind || '').toLowerCase();
    if (k === 'desktop' || k === 'phone' || k === 'tablet' || k === 'tv') return k;
    var l = String(label || '').toLowerCase();
    if (l.indexOf('ipad') >= 0 || l.indexOf('tablet') >= 0) return 'tablet';
    if (l.indexOf('iphone') >= 0 || l.indexOf('android \u00b7') >= 0) return 'phone';
    if (/chrome|firefox|safari|edge|opera|windows|macos|mac os|linux/.test(l)) return 'desktop';
    return 'tv';
  }

  function activeDeviceTags(devices) {
    var tags = {};
    (devices || []).forEach(function (d) { if (d.deviceKeyTag) tags[d.deviceKeyTag] = true; });
    return tags;
  }

  function renderSpotlight(ctx) {
    var h = ctx.h, t = ctx.t, st = ctx.state;
    var list = st.devices || {};
    var pending = (list.pending || []).slice();
    var cards = [];
    var q = queryCode();
    if (q) {
      var qn = normCode(q);
      var idx = -1;
      pending.forEach(function (p, i) { if (idx < 0 && normCode(p.userCode) === qn) idx = i; });
      if (idx >= 0) cards.push(pending.splice(idx, 1)[0]);
      else cards.push({ userCode: qn, formattedCode: q, label: '', unmatched: true });
    }
    cards = cards.concat(pending);
    if (!cards.length) return null;
    var tags = activeDeviceTags(list.devices);
    return h('section', { class: 'cv-spotlight', id: 'cv-pairing' }, cards.map(function (p) {
      var code = p.userCode;
      var fieldId = 'cv-pair-note-' + normCode(code);
      var label = p.unmatched ? t('pairTitle') : (p.label || 'TV');
      function send(url, body, msg) {
        return ctx.act(ctx.postJson(url, body), msg).then(function () {
          delete noteDrafts[code];
          dropQueryCode(code);
          ctx.render();
        });
      }
      return h('article', { class: 'cv-card cv-pair-card', attrs: { 'data-code': normCode(code) } },
        h('div', { class: 'cv-pair-head' },
          h('span', { class: 'cv-pair-icon' }, ctx.icon(deviceIcon(p.kind, p.label), 28)),
          h('div', { class: 'cv-pair-text' },
            h('div', { class: 'cv-pair-kicker', text: t('pairTitle') }),
            h('div', { class: 'cv-pair-label' }, label + ' \u00b7 ', h('span', { class: 'cv-code', text: p.formattedCode || code })),
            h('div', { class: 'cv-muted cv-small' }, t('pairSub')),
            p.lastIp ? h('div', { class: 'cv-muted cv-small cv-mono' }, p.lastIp,
              p.isLan ? h('span', { class: 'cv-badge cv-badge-ok', text: t('devLan') }) : null) : null,
            p.deviceKeyTag && tags[p.deviceKeyTag] ? h('div', { class: 'cv-warn-line', text: t('pairDupDevice') }) : null)),
        h('div', { class: 'cv-pair-actions' },
          h('input', { class: 'cv-input', id: fieldId, type: 'text', maxLength: 64, value: noteDrafts[code] || '',
            placeholder: t('pairNotePh'), attrs: { 'aria-label': t('pairNotePh') },
            on: { input: function (e) { noteDrafts[code] = e.target.value; } } }),
          h('button', { class: 'cv-btn', text: t('deny'), attrs: { 'data-action': 'deny' },
            on: { click: function () { send('api/v1/local/device/deny', { code: code }, t('pairDenied')); } } }),
          h('button', { class: 'cv-btn cv-btn-primary', text: t('approve'), attrs: { 'data-action': 'approve' },
            on: { click: function () {
              var body = { code: code };
              var note = (noteDrafts[code] || '').trim();
              if (note) body.groupName = note;
              send('api/v1/local/device/approve', body, t('pairApproved'));
            } } })));
    }));
  }

  function sinceText(t, now, at) {
    if (!at) return '';
    var s = Math.max(0, Math.floor((now - at) / 1000));
    if (s < 60) return t('devNow');
    if (s < 3600) return t('devMinAgo', Math.floor(s / 60));
    if (s < 86400) return t('devHourAgo', Math.floor(s / 3600));
    return t('devDayAgo', Math.floor(s / 86400));
  }
  function dateText(lang, ms) {
    try { return new Date(ms).toLocaleDateString(lang === 'ru' ? 'ru-RU' : 'en-US'); } catch (e) { return ''; }
  }

  // Groups by groupId in list order of the server's groups, newest first.
  function buildGroups(list) {
    var meta = {};
    (list.groups || []).forEach(function (g) { meta[g.id] = g; });
    var byId = {}, order = [];
    (list.devices || []).forEach(function (d) {
      var id = d.groupId || d.id;
      if (!byId[id]) {
        var m = meta[id] || {};
        byId[id] = { id: id, name: m.name || null, canRename: !!m.canRename, devices: [],
          lastSeenAt: m.lastSeenAt || 0, createdAt: m.createdAt || d.createdAt || 0 };
        order.push(byId[id]);
      }
      var g = byId[id];
      g.devices.push(d);
      var act = d.lastSeenAt || d.createdAt || 0;
      if (act > g.lastSeenAt) g.lastSeenAt = act;
    });
    order.sort(function (a, b) { return (b.lastSeenAt - a.lastSeenAt) || (b.createdAt - a.createdAt); });
    order.forEach(function (g, i) {
      var first = g.devices.filter(function (d) { return d.via === 'code'; })[0];
      g.display = g.name || (first && first.label) || null;
      g.position = i + 1;
    });
    return order;
  }

  function renderDevice(ctx, d, group, tagGroups, now) {
    var h = ctx.h, t = ctx.t;
    var key = 'dev:' + d.id;
    var others = d.deviceKeyTag ? (tagGroups[d.deviceKeyTag] || []) : [];
    var otherNames = others.filter(function (n) { return n.id !== group.id; }).map(function (n) { return n.name; });
    return h('li', { class: 'cv-device', attrs: { 'data-device-id': d.id } },
      h('span', { class: 'cv-device-icon' }, ctx.icon(deviceIcon(d.kind, d.label), 20)),
      h('div', { class: 'cv-device-main' },
        h('div', { class: 'cv-device-name' },
          h('span', { class: 'cv-device-label', text: d.label || 'TV' }),
          d.via === 'code' && group.devices.length > 1 ? h('span', { class: 'cv-badge', text: t('devPrimary') }) : null,
          others.length > 1 ? h('span', { class: 'cv-badge cv-badge-warn', text: '#' + d.deviceKeyTag,
            title: t('devSameDevice', otherNames.join(', ')) }) : null),
        h('div', { class: 'cv-muted cv-small' },
          [sinceText(t, now, d.lastSeenAt || d.createdAt), d.isLan ? t('devLan') : (d.lastIp || ''),
            t('devAdded', dateText(ctx.state.lang, d.createdAt))].filter(Boolean).join(' \u00b7 '))),
      h('button', { class: 'cv-btn cv-btn-small' + (ctx.isArmed(key) ? ' cv-btn-danger' : ''),
        text: ctx.isArmed(key) ? t('confirm') : t('disconnect'), attrs: { 'data-action': 'revoke-device' },
        on: { click: function () {
          ctx.confirmAction(key, function () {
            ctx.act(ctx.postJson('api/v1/local/device/revoke', { id: d.id }), t('disconnected'));
          });
        } } }));
  }

  function renderGroup(ctx, g, tagGroups, now) {
    var h = ctx.h, t = ctx.t;
    var name = g.display || t('groupDefaultName', g.position);
    var key = 'grp:' + g.id;
    var fieldId = 'cv-rename-' + g.id.replace(/[^A-Za-z0-9_-]/g, '_');
    return h('div', { class: 'cv-group cv-card', attrs: { 'data-group-id': g.id } },
      h('div', { class: 'cv-group-head' },
        h('div', { class: 'cv-group-title' },
          h('span', { class: 'cv-group-name', text: name }),
          h('span', { class: 'cv-muted cv-small', text: t('devicesCount', g.devices.length) })),
        g.devices.length > 1 ? h('button', { class: 'cv-btn cv-btn-small' + (ctx.isArmed(key) ? ' cv-btn-danger' : ''),
          text: ctx.isArmed(key) ? t('confirm') : t('disconnectGroup'), attrs: { 'data-action': 'revoke-group' },
          on: { click: function () {
            ctx.confirmAction(key, function () {
              ctx.act(ctx.postJson('api/v1/local/group/revoke', { groupId: g.id }), t('groupDisconnected'));
            });
          } } }) : null),
      h('ul', { class: 'cv-device-list' }, g.devices.map(function (d) { return renderDevice(ctx, d, g, tagGroups, now); })),
      g.canRename ? h('form', { class: 'cv-rename', on: { submit: function (e) {
        e.preventDefault();
        var value = (renameDrafts[g.id] !== undefined ? renameDrafts[g.id] : (g.name || '')).trim();
        ctx.act(ctx.postJson('api/v1/local/group/rename', { groupId: g.id, name: value }), t('groupRenamed'))
          .then(function () { delete renameDrafts[g.id]; ctx.render(); });
      } } },
        h('input', { class: 'cv-input', id: fieldId, type: 'text', maxLength: 64,
          value: renameDrafts[g.id] !== undefined ? renameDrafts[g.id] : (g.name || ''),
          placeholder: t('groupNamePh'), attrs: { 'aria-label': t('groupNamePh') },
          on: { input: function (e) { renameDrafts[g.id] = e.target.value; } } }),
        h('button', { class: 'cv-btn cv-btn-small', type: 'submit', attrs: { 'data-action': 'rename-group' } },
          ctx.icon('edit', 14), t('renameGroup'))) : null);
  }

  function renderDevicesSection(ctx) {
    var h = ctx.h, t = ctx.t;
    var list = ctx.state.devices || {};
    var now = list.serverNow || Date.now();
    var days = list.inactiveDays || 14;
    var cutoff = now - days * DAY_MS;
    var groups = buildGroups(list);
    var tagGroups = {};
    groups.forEach(function (g) {
      g.devices.forEach(function (d) {
        if (!d.deviceKeyTag) return;
        (tagGroups[d.deviceKeyTag] = tagGroups[d.deviceKeyTag] || []).push({ id: g.id, name: g.display || t('groupDefaultName', g.position) });
      });
    });
    var active = groups.filter(function (g) { return g.lastSeenAt >= cutoff; });
    var inactive = groups.filter(function (g) { return g.lastSeenAt < cutoff; });
    var body;
    if (!groups.length) {
      body = h('p', { class: 'cv-empty', text: t('noDevices') });
    } else {
      body = [
        active.length ? active.map(function (g) { return renderGroup(ctx, g, tagGroups, now); })
          : h('p', { class: 'cv-empty', text: t('noActiveDevices') }),
        inactive.length ? h('details', { class: 'cv-details', id: 'cv-inactive', open: !active.length },
          h('summary', { text: t('inactiveGroup', days) + ' \u00b7 ' + t('devicesCount',
            inactive.reduce(function (n, g) { return n + g.devices.length; }, 0)) }),
          h('p', { class: 'cv-muted cv-small', text: t('inactiveHint') }),
          inactive.map(function (g) { return renderGroup(ctx, g, tagGroups, now); }),
          h('button', { class: 'cv-btn cv-btn-danger', text: t('pruneInactive'), on: { click: function () {
            ctx.openDialog({ title: t('pruneTitle', days), desc: t('pruneDesc'), danger: t('pruneInactive'),
              onConfirm: function () {
                ctx.act(ctx.postJson('api/v1/local/devices/prune', { olderThanDays: days }),
                  function (res) { return t('prunedDone', res.revoked || 0); });
              } });
          } } })) : null
      ];
    }
    return h('section', { class: 'cv-section', id: 'sec-devices' },
      h('div', { class: 'cv-section-head' },
        h('h2', { text: t('secDevices') }),
        h('p', { class: 'cv-muted', text: t('secDevicesHint') })),
      body);
  }

  window.CorvantaDevices = { renderSpotlight: renderSpotlight, renderDevicesSection: renderDevicesSection };
})();
