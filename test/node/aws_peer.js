// A loopback fake of the three AWS services the CodeCommit provider calls (STS AssumeRole, the
// Resource Groups Tagging API's GetResources and CodeCommit's GetFolder, GetRepository,
// ListBranches and ListRepositories), written from their public API documentation. Every
// request's Signature Version 4 is checked by the npm `aws4` package: the fake signs the
// request's signed headers and body again with the caller's secret and compares.
//
//   node aws_peer.js data.json      -> prints "port <n>", serves until killed
//   GET /requests                   -> every request seen: operation, key, verdict, body
//
// data.json: {"region", "account", "keys": {"<id>": {"secret", "token"}},
//             "roles": {"<arn>": "<id>"}, "pageSize", "badArns": [...],
//             "repos": [{"name", "id", "defaultBranch", "branches", "files", "tags", "noMetadata"}]}
'use strict';

const http = require('http');
const fs = require('fs');
const aws4 = require('aws4');

const data = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const pageSize = data.pageSize || 100;
const requests = [];

function parseAuthorization(value) {
  const m = /^AWS4-HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/([^/]+)\/([^/]+)\/aws4_request, ?SignedHeaders=([^,]+), ?Signature=([0-9a-f]{64})$/.exec(value || '');
  if (!m) return null;
  return {key: m[1], date: m[2], region: m[3], service: m[4], signed: m[5].split(';'), signature: m[6]};
}

// aws4 signs exactly the given headers only when told not to add its own, and then takes the
// time from the clock: the clock is set to the request's X-Amz-Date while it signs.
function signAt(amzDate, opts, credentials) {
  const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(amzDate || '');
  const RealDate = global.Date;
  if (m) {
    const at = RealDate.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]);
    global.Date = class extends RealDate {
      constructor(...args) { super(...(args.length ? args : [at])); }
      static now() { return at; }
    };
  }
  try {
    aws4.sign(opts, credentials);
  } finally {
    global.Date = RealDate;
  }
}

// The verdict on a request's signature: "ok" or why not.
function checkSignature(req, body, auth) {
  if (!auth) return 'no or malformed Authorization';
  const key = data.keys[auth.key];
  if (!key) return 'unknown access key';
  for (const h of ['host', 'x-amz-date']) if (!auth.signed.includes(h)) return 'unsigned ' + h;
  if (key.token && req.headers['x-amz-security-token'] !== key.token) return 'wrong session token';
  if (!(req.headers['x-amz-date'] || '').startsWith(auth.date)) return 'date outside the scope';
  const headers = {};
  for (const h of auth.signed) {
    if (req.headers[h] === undefined) return 'signed header missing: ' + h;
    headers[h] = req.headers[h];
  }
  const opts = {host: req.headers.host, method: req.method, path: req.url, service: auth.service,
                region: auth.region, headers, body, doNotModifyHeaders: true};
  signAt(req.headers['x-amz-date'], opts, {accessKeyId: auth.key, secretAccessKey: key.secret});
  const again = parseAuthorization(opts.headers.Authorization || opts.headers.authorization);
  if (!again || again.signature !== auth.signature) return 'signature does not match';
  return 'ok';
}

function page(list, token) {
  const start = token ? Number(token.slice(1)) : 0;
  const end = start + pageSize;
  return {items: list.slice(start, end), next: end < list.length ? 't' + end : undefined};
}

function repoByName(name) {
  return data.repos.find((r) => r.name === name);
}

function metadata(r) {
  const host = `git-codecommit.${data.region}.amazonaws.com`;
  const m = {accountId: data.account, repositoryId: r.id, repositoryName: r.name,
             cloneUrlHttp: `https://${host}/v1/repos/${r.name}`,
             cloneUrlSsh: `ssh://${host}/v1/repos/${r.name}`,
             Arn: `arn:aws:codecommit:${data.region}:${data.account}:${r.name}`};
  if (r.defaultBranch) m.defaultBranch = r.defaultBranch;
  return m;
}

class ServiceError extends Error {
  constructor(type, message, status) { super(message); this.type = type; this.status = status || 400; }
}

const codecommit = {
  ListRepositories(b) {
    const p = page(data.repos, b.nextToken);
    return {repositories: p.items.map((r) => ({repositoryName: r.name, repositoryId: r.id})), nextToken: p.next};
  },
  GetRepository(b) {
    const r = repoByName(b.repositoryName);
    if (!r) throw new ServiceError('RepositoryDoesNotExistException', `${b.repositoryName} does not exist`);
    return r.noMetadata ? {} : {repositoryMetadata: metadata(r)};
  },
  ListBranches(b) {
    const r = repoByName(b.repositoryName);
    if (!r) throw new ServiceError('RepositoryDoesNotExistException', `${b.repositoryName} does not exist`);
    const p = page(r.branches || [], b.nextToken);
    return {branches: p.items, nextToken: p.next};
  },
  GetFolder(b) {
    const r = repoByName(b.repositoryName);
    if (!r) throw new ServiceError('RepositoryDoesNotExistException', `${b.repositoryName} does not exist`);
    if (!(r.branches || []).includes(b.commitSpecifier)) {
      throw new ServiceError('CommitDoesNotExistException', `${b.commitSpecifier} does not exist`);
    }
    const folder = (b.folderPath || '/').replace(/^\/+|\/+$/g, '');
    const prefix = folder ? folder + '/' : '';
    const files = [], folders = new Set();
    let found = folder === '';
    for (const f of r.files || []) {
      if (!f.startsWith(prefix)) continue;
      found = true;
      const rest = f.slice(prefix.length);
      const slash = rest.indexOf('/');
      if (slash < 0) files.push(rest); else folders.add(rest.slice(0, slash));
    }
    if (!found) throw new ServiceError('FolderDoesNotExistException', `${b.folderPath} does not exist`);
    const entry = (p) => ({absolutePath: prefix + p, relativePath: p});
    return {commitId: 'c0ffee', folderPath: folder, subModules: [], symbolicLinks: [],
            subFolders: [...folders].map(entry), files: files.map(entry)};
  },
};

function getResources(b) {
  if (!(b.ResourceTypeFilters || []).includes('codecommit:repository')) return {ResourceTagMappingList: []};
  const matches = data.repos.filter((r) => (b.TagFilters || []).every((f) => {
    const tags = r.tags || {};
    return f.Key in tags && (!f.Values || f.Values.length === 0 || f.Values.includes(tags[f.Key]));
  }));
  const list = (data.badArns || []).map((a) => ({ResourceARN: a}))
    .concat(matches.map((r) => ({ResourceARN: metadata(r).Arn,
                                 Tags: Object.entries(r.tags || {}).map(([Key, Value]) => ({Key, Value}))})));
  const p = page(list, b.PaginationToken);
  return {ResourceTagMappingList: p.items, PaginationToken: p.next || ''};
}

function assumeRole(form) {
  const key = data.roles && data.roles[form.get('RoleArn')];
  if (!key || !form.get('RoleSessionName')) throw new ServiceError('AccessDenied', 'not allowed to assume ' + form.get('RoleArn'), 403);
  const k = data.keys[key];
  const expires = new Date(Date.now() + 3600 * 1000).toISOString().replace(/\.\d+Z$/, 'Z');
  return `<AssumeRoleResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/"><AssumeRoleResult>` +
    `<Credentials><AccessKeyId>${key}</AccessKeyId><SecretAccessKey>${k.secret}</SecretAccessKey>` +
    `<SessionToken>${k.token}</SessionToken><Expiration>${expires}</Expiration></Credentials>` +
    `<AssumedRoleUser><Arn>${form.get('RoleArn')}/${form.get('RoleSessionName')}</Arn>` +
    `<AssumedRoleId>AROA:${form.get('RoleSessionName')}</AssumedRoleId></AssumedRoleUser>` +
    `</AssumeRoleResult><ResponseMetadata><RequestId>1</RequestId></ResponseMetadata></AssumeRoleResponse>`;
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString('utf8');
    if (req.method === 'GET' && req.url === '/requests') {
      res.writeHead(200, {'Content-Type': 'application/json'});
      res.end(JSON.stringify(requests));
      return;
    }
    const target = req.headers['x-amz-target'] || '';
    const form = target ? null : new URLSearchParams(body);
    const operation = target ? target : 'STS.' + (form.get('Action') || '');
    const auth = parseAuthorization(req.headers.authorization);
    const verdict = checkSignature(req, body, auth);
    requests.push({operation, key: auth ? auth.key : '', service: auth ? auth.service : '',
                   region: auth ? auth.region : '', verdict, body});
    const json = (status, value) => {
      res.writeHead(status, {'Content-Type': 'application/x-amz-json-1.1'});
      res.end(JSON.stringify(value));
    };
    const xml = (status, text) => {
      res.writeHead(status, {'Content-Type': 'text/xml'});
      res.end(text);
    };
    try {
      if (verdict !== 'ok') {
        throw new ServiceError(data.keys[auth && auth.key] ? 'InvalidSignatureException' : 'UnrecognizedClientException', verdict, 403);
      }
      if (operation === 'STS.AssumeRole') return xml(200, assumeRole(form));
      const b = body ? JSON.parse(body) : {};
      if (target === 'ResourceGroupsTaggingAPI_20170126.GetResources') return json(200, getResources(b));
      const op = target.startsWith('CodeCommit_20150413.') && codecommit[target.slice(20)];
      if (!op) throw new ServiceError('UnknownOperationException', 'unknown operation ' + operation);
      return json(200, op(b));
    } catch (e) {
      if (!(e instanceof ServiceError)) throw e;
      if (!target) {
        return xml(e.status, `<ErrorResponse><Error><Type>Sender</Type><Code>${e.type}</Code>` +
                             `<Message>${e.message}</Message></Error></ErrorResponse>`);
      }
      return json(e.status, {__type: e.type, message: e.message});
    }
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`port ${server.address().port}\n`);
});
