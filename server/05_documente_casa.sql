-- The cash documents that o_import_kelvo took over, one row per accepted row
-- of a session's tempvekdoc, under the issuer it was imported for.

create sequence kelvo.lot_import;
alter sequence kelvo.lot_import owner to kelvo_owner;

create table kelvo.documente_casa (
    id          bigint generated always as identity primary key,
    emitent     text not null references kelvo.operatori (emitent) on update cascade,
    lot         bigint not null,          -- one value per call of o_import_kelvo
    nr_rand     integer not null,         -- position of the row in tempvekdoc, from 1
    casa        integer not null,
    datadoc     date not null,
    tipdoc      varchar(15),
    nrdoc       varchar(40),
    explicatii  varchar(10),
    valincas    float8,
    valplata    float8,
    proctva     float8,
    valtva      float8,
    comision    float8,
    importat_la timestamptz not null default pg_catalog.now()
);
alter table kelvo.documente_casa owner to kelvo_owner;
create index documente_casa_emitent on kelvo.documente_casa (emitent, datadoc);
