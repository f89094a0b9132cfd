// Landing page, tabbed variant: plan and package cards in two panes with an
// information sheet before each purchase, a protocol selector and a credits
// simulator, drawn over the landing store (landingStore.js, loaded before
// this file), which holds the account and e-mail sheets, the PIX sheet and
// the order polling.
// Every text from the server goes into the page with textContent.
(function () {
  'use strict';

  var S = LandingStore({ loginPrefixo: '✓ @', rolagem: 20 });
  var el = S.el, clear = S.clear, precoCurto = S.precoCurto, precoLongo = S.precoLongo,
    pkPreco = S.pkPreco, milhar = S.milhar, comprarPlano = S.comprarPlano, comprarPacote = S.comprarPacote;

  // ------------------------------------------------------------ panes
  function grade(paneId, gridId) {
    var g = document.getElementById(gridId);
    if (g) return g;
    var pane = document.getElementById(paneId);
    if (!pane) return null;
    g = el('div', gridId);
    g.id = gridId;
    pane.appendChild(g);
    return g;
  }
  function esqueleto(g) {
    clear(g);
    for (var i = 0; i < 3; i++) g.appendChild(el('div', 'skeleton card'));
  }
  function protocolos(p) {
    var prot = [];
    if (p.protocolo_ssh) prot.push('SSH');
    if (p.protocolo_v2ray) prot.push('V2Ray');
    if (p.protocolo_udp) prot.push('UDP');
    return prot;
  }
  function renderPlanos(estado) {
    var planos = S.planos();
    var g = grade('pane-cliente', 'planos-grid');
    if (!g) return;
    clear(g);
    if (estado === 'erro') { g.appendChild(el('p', 'lp-msg', 'Não foi possível carregar os planos. Recarregue a página.')); return; }
    if (!planos.length) { g.appendChild(el('p', 'lp-msg', 'Nenhum plano disponível no momento.')); return; }
    planos.forEach(function (p) {
      var card = el('div', 'pk-card' + (p.destaque ? ' featured' : ''));
      if (p.tag) card.appendChild(el('span', 'pk-badge', p.tag));
      card.appendChild(el('h3', null, p.nome));
      card.appendChild(el('small', null, (p.maximo_dias || 0) + ' dias · ' + protocolos(p).join(' + ')));
      card.appendChild(el('div', 'pk-price', precoCurto(p.preco)));
      var ul = el('ul');
      (Array.isArray(p.features) ? p.features : []).slice(0, 4).forEach(function (f) { ul.appendChild(el('li', null, '✓ ' + f)); });
      card.appendChild(ul);
      var b = el('button', 'btn-primary', 'Ver Plano');
      b.type = 'button';
      b.addEventListener('click', function () { infoPlano(p); });
      card.appendChild(b);
      g.appendChild(card);
    });
  }
  function renderPacotes(estado) {
    var g = grade('pane-revenda', 'pacotes-grid');
    if (!g) return;
    S.desenharPacotes(g, estado, { vazio: 'Nenhum pacote disponível no momento.', itens: 4, botao: 'Ver Pacote', abrir: infoPacote });
  }

  // ------------------------------------------------------------ information sheet
  function modal(titulo, preencher, continuar) {
    var m = document.getElementById('modal');
    var t = document.getElementById('modal-title');
    var body = document.getElementById('modal-body');
    if (!m || !t || !body) { continuar(); return; }
    t.textContent = titulo;
    clear(body);
    preencher(body);
    var b = el('button', 'lp-btn', 'Continuar para pagamento →');
    b.type = 'button';
    b.addEventListener('click', function () { fecharModal(); continuar(); });
    body.appendChild(b);
    m.classList.add('open');
  }
  function fecharModal() { var m = document.getElementById('modal'); if (m) m.classList.remove('open'); }
  function linha(body, k, v) {
    var r = el('div', 'lp-row');
    r.appendChild(el('span', null, k));
    r.appendChild(el('strong', null, v));
    body.appendChild(r);
  }
  function infoPlano(p) {
    modal('Plano ' + p.nome, function (body) {
      linha(body, 'Conexões simultâneas', String(p.maximo_conexoes || 0));
      linha(body, 'Protocolos incluídos', protocolos(p).length ? protocolos(p).join(' · ') : 'SSH · UDP · V2Ray');
      linha(body, 'Download', (p.download_mbps || 0) + ' Mbps');
      linha(body, 'Custo por protocolo extra', 'R$ 0');
      linha(body, 'Registros de navegação', 'zero logs');
      body.appendChild(el('p', 'lp-note', 'Plano de cliente: acesso direto, sem créditos.'));
      if (p.descricao) body.appendChild(el('p', 'lp-note', p.descricao));
    }, function () { comprarPlano(p.id); });
  }
  function infoPacote(k) {
    modal('Pacote ' + k.nome + '  Revenda', function (body) {
      body.appendChild(el('p', 'lp-amount', milhar(k.creditos) + ' créditos'));
      body.appendChild(el('p', 'lp-note', '1 crédito = 1 conexão ativa.'));
      linha(body, 'Créditos', milhar(k.creditos));
      linha(body, 'Conexões suportadas', milhar(k.creditos));
      linha(body, 'Preço', precoLongo(pkPreco(k)));
      linha(body, 'Custo por protocolo extra', 'R$ 0');
      body.appendChild(el('p', 'lp-note', 'Cada cliente ativo consome créditos por conexão, não por protocolo.'));
      body.appendChild(el('p', 'lp-note', 'Remover um cliente dentro do prazo configurado devolve os créditos automaticamente.'));
      body.appendChild(el('p', 'lp-note', 'Você ganha sua própria página de vendas de revendedor.'));
    }, function () { comprarPacote(k.id); });
  }

  // ------------------------------------------------------------ protocol selector and simulator
  var PROTO = {
    SSH: 'Túnel SSH: compatível com a maioria dos apps e redes.',
    UDP: 'UDP: ideal para jogos e chamadas de voz e vídeo.',
    V2RAY: 'V2Ray: protocolo moderno, difícil de bloquear.'
  };
  function extras() {
    document.querySelectorAll('.proto-item').forEach(function (it) {
      it.addEventListener('click', function () {
        document.querySelectorAll('.proto-item').forEach(function (x) { x.classList.toggle('active', x === it); });
        var n = it.querySelector('.pi-name');
        var nome = n ? n.textContent.trim() : '';
        var t = document.getElementById('pv-title'), d = document.getElementById('proto-detail');
        if (t) t.textContent = nome;
        if (d) d.textContent = PROTO[nome.toUpperCase()] || '';
      });
    });
    var cs = document.getElementById('clients-slider'), ks = document.getElementById('conns-slider');
    function sim() {
      if (!cs || !ks) return;
      var c = Math.min(50, Number(cs.value) || 0), k = Math.min(5, Number(ks.value) || 0);
      var a = document.getElementById('conn-num'), b = document.getElementById('conns-per'), t = document.getElementById('credits-total');
      if (a) a.textContent = String(c);
      if (b) b.textContent = String(k);
      if (t) t.textContent = String(c * k);
    }
    if (cs) cs.addEventListener('input', sim);
    if (ks) ks.addEventListener('input', sim);
    sim();
    document.querySelectorAll('.ptab').forEach(function (tab) {
      tab.addEventListener('click', function () {
        var alvo = tab.getAttribute('data-pane');
        document.querySelectorAll('.ptab').forEach(function (x) { x.classList.toggle('active', x === tab); });
        ['pane-cliente', 'pane-revenda'].forEach(function (id) {
          var p = document.getElementById(id);
          if (p) p.classList.toggle('active', id === alvo);
        });
      });
    });
    var m = document.getElementById('modal');
    if (m) m.addEventListener('click', function (ev) { if (ev.target === m) fecharModal(); });
    document.addEventListener('keydown', function (ev) { if (ev.key === 'Escape') fecharModal(); });
  }

  function esqueletos() {
    [grade('pane-cliente', 'planos-grid'), grade('pane-revenda', 'pacotes-grid')].forEach(function (g) { if (g) esqueleto(g); });
  }

  S.montar({ renderPlanos: renderPlanos, renderPacotes: renderPacotes, extras: extras, antesDeCarregar: esqueletos });
})();
