/*
 * Builds the import analysis of one Python file in two phases. read_file_import_facts walks the
 * parsed syntax tree while the interpreter lock is held, and collects the file's import facts and
 * the names the target's annotations mention. resolve_file_imports then turns those facts into
 * JSON import records and sorts their keys into local, standard-library and external lists. It
 * also composes the statements a test needs, from the file's own imports and the known-symbol
 * table. analyze_file_imports chains the phases: it opens the working directory first, reads the
 * file against it, and resolves inside walk_interruptibly against that same directory, so the file
 * read and the walk's questions name the same files.
 */
#include "services/import_analysis.hpp"

#include "host/python_source.hpp"
#include "text/path_text.hpp"
#include "text/unicode_text.hpp"

#include <algorithm>
#include <set>

namespace qv {

using nlohmann::json;

namespace {

// The fields are views of string literals, so the table can be constexpr and every view it hands
// out stays valid for the whole program.
struct KnownSymbol {
    std::string_view symbol;
    std::string_view statement;
};

// Well-known symbols and the statements that import them.
constexpr KnownSymbol kKnownSymbolImports[] = {
    {"APIRoute", "from fastapi.routing import APIRoute"},
    {"Request", "from fastapi import Request"},
    {"Response", "from fastapi import Response"},
    {"HTTPException", "from fastapi import HTTPException"},
    {"Depends", "from fastapi import Depends"},
    {"BackgroundTasks", "from fastapi import BackgroundTasks"},
    {"WebSocket", "from fastapi import WebSocket"},
    {"WebSocketDisconnect", "from fastapi import WebSocketDisconnect"},
    {"JSONResponse", "from fastapi.responses import JSONResponse"},
    {"HTMLResponse", "from fastapi.responses import HTMLResponse"},
    {"StreamingResponse", "from fastapi.responses import StreamingResponse"},
    {"HTTPBearer", "from fastapi.security import HTTPBearer"},
    {"HTTPAuthorizationCredentials", "from fastapi.security import HTTPAuthorizationCredentials"},
    {"CORSMiddleware", "from fastapi.middleware.cors import CORSMiddleware"},
    {"GZipMiddleware", "from fastapi.middleware.gzip import GZipMiddleware"},
    {"APIRouter", "from fastapi import APIRouter"},
    {"HttpRequest", "from django.http import HttpRequest"},
    {"HttpResponse", "from django.http import HttpResponse"},
    {"JsonResponse", "from django.http import JsonResponse"},
    {"StreamingHttpResponse", "from django.http import StreamingHttpResponse"},
    {"Model", "from django.db import models"},
    {"QuerySet", "from django.db.models import QuerySet"},
    {"Q", "from django.db.models import Q"},
    {"F", "from django.db.models import F"},
    {"Count", "from django.db.models import Count"},
    {"Sum", "from django.db.models import Sum"},
    {"Avg", "from django.db.models import Avg"},
    {"transaction", "from django.db import transaction"},
    {"login_required", "from django.contrib.auth.decorators import login_required"},
    {"permission_required", "from django.contrib.auth.decorators import permission_required"},
    {"cache_page", "from django.views.decorators.cache import cache_page"},
    {"csrf_exempt", "from django.views.decorators.csrf import csrf_exempt"},
    {"ListView", "from django.views.generic import ListView"},
    {"DetailView", "from django.views.generic import DetailView"},
    {"User", "from django.contrib.auth.models import User"},
    {"Flask", "from flask import Flask"},
    {"Blueprint", "from flask import Blueprint"},
    {"request", "from flask import request"},
    {"session", "from flask import session"},
    {"g", "from flask import g"},
    {"jsonify", "from flask import jsonify"},
    {"render_template", "from flask import render_template"},
    {"abort", "from flask import abort"},
    {"current_app", "from flask import current_app"},
    {"login_required", "from flask_login import login_required"},
    {"current_user", "from flask_login import current_user"},
    {"Mail", "from flask_mail import Mail"},
    {"Message", "from flask_mail import Message"},
    {"SocketIO", "from flask_socketio import SocketIO"},
    {"emit", "from flask_socketio import emit"},
    {"Cache", "from flask_caching import Cache"},
    {"Limiter", "from flask_limiter import Limiter"},
    {"CORS", "from flask_cors import CORS"},
    {"Session", "from sqlalchemy.orm import Session"},
    {"sessionmaker", "from sqlalchemy.orm import sessionmaker"},
    {"declarative_base", "from sqlalchemy.ext.declarative import declarative_base"},
    {"Column", "from sqlalchemy import Column"},
    {"Integer", "from sqlalchemy import Integer"},
    {"String", "from sqlalchemy import String"},
    {"Boolean", "from sqlalchemy import Boolean"},
    {"DateTime", "from sqlalchemy import DateTime"},
    {"ForeignKey", "from sqlalchemy import ForeignKey"},
    {"relationship", "from sqlalchemy.orm import relationship"},
    {"create_engine", "from sqlalchemy import create_engine"},
    {"select", "from sqlalchemy import select"},
    {"insert", "from sqlalchemy import insert"},
    {"update", "from sqlalchemy import update"},
    {"delete", "from sqlalchemy import delete"},
    {"text", "from sqlalchemy import text"},
    {"validates", "from sqlalchemy.orm import validates"},
    {"hybrid_property", "from sqlalchemy.ext.hybrid import hybrid_property"},
    {"hybrid_method", "from sqlalchemy.ext.hybrid import hybrid_method"},
    {"QueuePool", "from sqlalchemy.pool import QueuePool"},
    {"BaseModel", "from pydantic import BaseModel"},
    {"Field", "from pydantic import Field"},
    {"validator", "from pydantic import validator"},
    {"root_validator", "from pydantic import root_validator"},
    {"ValidationError", "from pydantic import ValidationError"},
    {"BaseSettings", "from pydantic import BaseSettings"},
    {"Celery", "from celery import Celery"},
    {"Task", "from celery import Task"},
    {"group", "from celery import group"},
    {"chain", "from celery import chain"},
    {"chord", "from celery import chord"},
    {"signature", "from celery import signature"},
    {"get_task_logger", "from celery.utils.log import get_task_logger"},
    {"task_prerun", "from celery.signals import task_prerun"},
    {"task_postrun", "from celery.signals import task_postrun"},
    {"task_failure", "from celery.signals import task_failure"},
    {"Queue", "from rq import Queue"},
    {"Worker", "from rq import Worker"},
    {"Job", "from rq.job import Job"},
    {"get_current_job", "from rq import get_current_job"},
    {"job", "from rq.decorators import job"},
    {"Middleware", "from rq.middleware import Middleware"},
    {"Redis", "from redis import Redis"},
    {"StrictRedis", "from redis import StrictRedis"},
    {"RedisCluster", "from rediscluster import RedisCluster"},
    {"MongoClient", "from pymongo import MongoClient"},
    {"ObjectId", "from bson import ObjectId"},
    {"AsyncIOMotorClient", "from motor.motor_asyncio import AsyncIOMotorClient"},
    {"Document", "from mongoengine import Document"},
    {"StringField", "from mongoengine import StringField"},
    {"IntField", "from mongoengine import IntField"},
    {"asyncpg", "import asyncpg"},
    {"create_pool", "from asyncpg import create_pool"},
    {"Connection", "from asyncpg import Connection"},
    {"Pool", "from asyncpg import Pool"},
    {"Model", "from tortoise.models import Model"},
    {"fields", "from tortoise import fields"},
    {"atomic", "from tortoise.transactions import atomic"},
    {"in_transaction", "from tortoise.transactions import in_transaction"},
    {"SQLModel", "from sqlmodel import SQLModel"},
    {"PostgresqlExtDatabase", "from playhouse.postgres_ext import PostgresqlExtDatabase"},
    {"model_to_dict", "from playhouse.shortcuts import model_to_dict"},
    {"init_beanie", "from beanie import init_beanie"},
    {"BackgroundScheduler", "from apscheduler.schedulers.background import BackgroundScheduler"},
    {"RedisJobStore", "from apscheduler.jobstores.redis import RedisJobStore"},
    {"ThreadPoolExecutor", "from apscheduler.executors.pool import ThreadPoolExecutor"},
    {"ProcessPoolExecutor", "from apscheduler.executors.pool import ProcessPoolExecutor"},
    {"crontab", "from apscheduler.triggers.cron import CronTrigger"},
    {"dramatiq", "import dramatiq"},
    {"pipeline", "from dramatiq import pipeline"},
    {"RedisBroker", "from dramatiq.brokers.redis import RedisBroker"},
    {"Results", "from dramatiq.results import Results"},
    {"RedisBackend", "from dramatiq.results.backends import RedisBackend"},
    {"create_pool", "from arq import create_pool"},
    {"cron", "from arq import cron"},
    {"RedisSettings", "from arq.connections import RedisSettings"},
    {"RedisHuey", "from huey import RedisHuey"},
    {"lock_task", "from huey import lock_task"},
    {"TaskLockedException", "from huey.exceptions import TaskLockedException"},
    {"send_mail", "from django.core.mail import send_mail"},
    {"EmailMessage", "from django.core.mail import EmailMessage"},
    {"EmailMultiAlternatives", "from django.core.mail import EmailMultiAlternatives"},
    {"FastMail", "from fastapi_mail import FastMail"},
    {"MessageSchema", "from fastapi_mail import MessageSchema"},
    {"ConnectionConfig", "from fastapi_mail import ConnectionConfig"},
    {"MessageType", "from fastapi_mail import MessageType"},
    {"SendGridAPIClient", "from sendgrid import SendGridAPIClient"},
    {"PostmarkClient", "from postmarker.core import PostmarkClient"},
    {"Sanic", "from sanic import Sanic"},
    {"response", "from sanic import response"},
    {"Request", "from sanic.request import Request"},
    {"NotFound", "from sanic.exceptions import NotFound"},
    {"ServerError", "from sanic.exceptions import ServerError"},
    {"Starlette", "from starlette.applications import Starlette"},
    {"Route", "from starlette.routing import Route"},
    {"WebSocketRoute", "from starlette.routing import WebSocketRoute"},
    {"RequestHandler", "from tornado.web import RequestHandler"},
    {"WebSocketHandler", "from tornado.websocket import WebSocketHandler"},
    {"Quart", "from quart import Quart"},
    {"route", "from bottle import route"},
    {"graphene", "import graphene"},
    {"DjangoObjectType", "from graphene_django import DjangoObjectType"},
    {"Schema", "from graphene import Schema"},
    {"ObjectType", "from graphene import ObjectType"},
    {"Mutation", "from graphene import Mutation"},
    {"Validator", "from cerberus import Validator"},
    {"Schema", "from marshmallow import Schema"},
    {"validate", "from marshmallow import validate"},
    {"List", "from typing import List"},
    {"Dict", "from typing import Dict"},
    {"Optional", "from typing import Optional"},
    {"Union", "from typing import Union"},
    {"Tuple", "from typing import Tuple"},
    {"Set", "from typing import Set"},
    {"Any", "from typing import Any"},
    {"Callable", "from typing import Callable"},
    {"Type", "from typing import Type"},
    {"TypeVar", "from typing import TypeVar"},
    {"Generic", "from typing import Generic"},
    {"Protocol", "from typing import Protocol"},
    {"Literal", "from typing import Literal"},
    {"ClassVar", "from typing import ClassVar"},
    {"Final", "from typing import Final"},
    {"NoReturn", "from typing import NoReturn"},
    {"Awaitable", "from typing import Awaitable"},
    {"Coroutine", "from typing import Coroutine"},
    {"AsyncGenerator", "from typing import AsyncGenerator"},
    {"AsyncIterator", "from typing import AsyncIterator"},
    {"AsyncIterable", "from typing import AsyncIterable"},
    {"AsyncContextManager", "from typing import AsyncContextManager"},
    {"dataclass", "from dataclasses import dataclass"},
    {"field", "from dataclasses import field"},
    {"InitVar", "from dataclasses import InitVar"},
    {"Enum", "from enum import Enum"},
    {"IntEnum", "from enum import IntEnum"},
    {"Flag", "from enum import Flag"},
    {"IntFlag", "from enum import IntFlag"},
    {"auto", "from enum import auto"},
    {"UUID", "from uuid import UUID"},
    {"uuid4", "from uuid import uuid4"},
    {"uuid1", "from uuid import uuid1"},
    {"datetime", "from datetime import datetime"},
    {"date", "from datetime import date"},
    {"time", "from datetime import time"},
    {"timedelta", "from datetime import timedelta"},
    {"timezone", "from datetime import timezone"},
    {"Path", "from pathlib import Path"},
    {"PurePath", "from pathlib import PurePath"},
    {"PosixPath", "from pathlib import PosixPath"},
    {"WindowsPath", "from pathlib import WindowsPath"},
    {"defaultdict", "from collections import defaultdict"},
    {"Counter", "from collections import Counter"},
    {"deque", "from collections import deque"},
    {"namedtuple", "from collections import namedtuple"},
    {"OrderedDict", "from collections import OrderedDict"},
    {"chain", "from itertools import chain"},
    {"combinations", "from itertools import combinations"},
    {"permutations", "from itertools import permutations"},
    {"product", "from itertools import product"},
    {"wraps", "from functools import wraps"},
    {"lru_cache", "from functools import lru_cache"},
    {"partial", "from functools import partial"},
    {"reduce", "from functools import reduce"},
    {"contextmanager", "from contextlib import contextmanager"},
    {"asynccontextmanager", "from contextlib import asynccontextmanager"},
    {"suppress", "from contextlib import suppress"},
    {"loads", "from json import loads"},
    {"dumps", "from json import dumps"},
    {"JSONDecodeError", "from json import JSONDecodeError"},
    {"getLogger", "from logging import getLogger"},
    {"Logger", "from logging import Logger"},
    {"Handler", "from logging import Handler"},
    {"Formatter", "from logging import Formatter"},
    {"environ", "from os import environ"},
    {"getenv", "from os import getenv"},
    {"makedirs", "from os import makedirs"},
    {"listdir", "from os import listdir"},
    {"requests", "import requests"},
    {"Session", "from requests import Session"},
    {"Response", "from requests import Response"},
    {"HTTPError", "from requests import HTTPError"},
    {"httpx", "import httpx"},
    {"AsyncClient", "from httpx import AsyncClient"},
    {"pytest", "import pytest"},
    {"fixture", "from pytest import fixture"},
    {"mark", "from pytest import mark"},
    {"raises", "from pytest import raises"},
    {"TestCase", "from unittest import TestCase"},
    {"mock", "from unittest import mock"},
    {"Mock", "from unittest.mock import Mock"},
    {"patch", "from unittest.mock import patch"},
};

}  // namespace

std::vector<std::string_view> known_symbol_statements(std::string_view symbol) {
    std::vector<std::string_view> out;
    for (const KnownSymbol& row : kKnownSymbolImports)
        if (row.symbol == symbol) out.push_back(row.statement);
    return out;
}

namespace {

// A linear search that keeps first-insertion order. It only guards against statements already in
// the vector, which is why the caller still sorts and removes duplicates at the end.
void add_unique(std::vector<std::string>& statements, std::string_view statement) {
    if (std::find(statements.begin(), statements.end(), statement) == statements.end())
        statements.emplace_back(statement);
}

// The file's own import of `name` (by import key, else the first from-import
// of that name in key order), then the known symbols' imports.
void add_statements_for(std::string_view name, const json& file_imports, std::vector<std::string>& statements) {
    // The records are keyed by import key, so a name that is itself a key (for example a plain
    // "import json" under "json") is taken directly. Only when that fails are the from-imports
    // searched.
    auto exact = file_imports.find(std::string(name));
    if (exact != file_imports.end()) {
        statements.push_back(exact->at("import_statement").get<std::string>());
    } else {
        // The records are visited in the object's key order, and the loop breaks at the first
        // from-import that binds `name`. When several modules import the same name, the
        // lexicographically first key wins.
        for (const json& record : file_imports) {
            // The is_string check skips records whose name is not text, so get_ref is never called
            // on a value of another type.
            const json& imported = record.at("name");
            if (record.at("type") == "from_import" && imported.is_string() &&
                imported.get_ref<const std::string&>() == name) {
                statements.push_back(record.at("import_statement").get<std::string>());
                break;
            }
        }
    }
    // Table statements are added even when the file's own import was found, so one name can yield
    // the file's line plus library alternatives. An exact repeat of a statement already collected
    // is dropped.
    for (std::string_view statement : known_symbol_statements(name)) add_unique(statements, statement);
}

// Reads only the definition's ordinary parameter list (args.args) and its return annotation.
// Unannotated parameters and an absent return annotation are None and are skipped, and a missing
// attribute gives an empty object that is tested before use.
void collect_signature_names(py::handle definition, std::set<std::string>& names) {
    py::object arguments = attr_opt(definition, key<"args">());
    py::object parameters = arguments ? attr_opt(arguments, key<"args">()) : py::object();
    if (is_list(parameters)) {
        for (Py_ssize_t i = 0; i < list_size(parameters); ++i) {
            py::object annotation = attr_opt(list_item(parameters, i), key<"annotation">());
            if (annotation && !is_none(annotation)) collect_annotation_names(annotation, names);
        }
    }
    py::object returns = attr_opt(definition, key<"returns">());
    if (returns && !is_none(returns)) collect_annotation_names(returns, names);
}

// The file's dotted module below the root ("pkg.mod" for pkg/mod.py, "pkg"
// for pkg/__init__.py); "" when the root is not a leading part of the path.
std::string module_path_of_file(const ImportAnalysisContext& context) {
    // strip_prefix gives the path parts after the root. For root "/proj", the file
    // "/proj/pkg/mod.py" gives ["pkg", "mod.py"], which becomes "pkg.mod".
    std::optional<std::vector<std::string_view>> rest = paths::strip_prefix(context.file_path, context.root);
    std::string dotted;
    if (!rest) return dotted;
    for (std::string_view part : *rest) {
        // Parts that paths::is_normal_name rejects, parts that are not valid UTF-8, and
        // "__pycache__" are skipped. The remaining parts still join, so a skipped part shortens
        // the dotted path instead of ending it.
        if (!paths::is_normal_name(part) || !unicode::is_valid_utf8(part) || part == "__pycache__") continue;
        // Only a ".py" suffix is removed, and "__init__" is dropped only after that removal. So
        // "pkg/__init__.py" yields "pkg", while a file with another suffix keeps its full name as
        // the last part.
        if (part.ends_with(".py")) {
            part.remove_suffix(3);
            if (part == "__init__") continue;
        }
        // A dot goes only between parts, so a file directly under the root gives just its stem,
        // and nothing usable gives "".
        if (!dotted.empty()) dotted.push_back('.');
        dotted.append(part);
    }
    return dotted;
}

std::vector<std::string> required_import_statements(const ImportAnalysisContext& context, std::string_view target,
                                                    const FileImportFacts& facts, const json& file_imports) {
    std::vector<std::string> statements;
    // signature_names is a std::set, so names arrive sorted. The final sort makes that order
    // irrelevant for the result anyway.
    for (const std::string& name : facts.signature_names) add_statements_for(name, file_imports, statements);
    // A method is reached through its class, a nested function through the
    // definition around it: a test imports what the module itself binds.
    std::string_view import_name = facts.definition_import_name ? *facts.definition_import_name : target;
    std::string module_path = module_path_of_file(context);
    // An empty module path means the file is not under the root, and then no self-import is
    // offered at all.
    if (!module_path.empty()) statements.push_back("from " + module_path + " import " + std::string(import_name));
    std::sort(statements.begin(), statements.end());
    statements.erase(std::unique(statements.begin(), statements.end()), statements.end());
    return statements;
}

// Has the same keys as a successful result, so consumers need no special case. The root passes
// through lossy_utf8 so that a path that is not UTF-8 cannot make the JSON fail to serialize.
json failure_result(const ImportAnalysisContext& context) {
    json result = json::object();
    result["project_root"] = unicode::lossy_utf8(context.root);
    result["file_package_path"] = "";
    result["file_imports"] = json::object();
    for (const char* list : {"method_required_imports", "local_modules", "external_modules", "stdlib_modules"})
        result[list] = json::array();
    return result;
}

}  // namespace

// `tree` is a non-owning handle. When the source is null it is pointed at `empty`, which is
// declared outside the if so that the parsed empty module lives until this function returns.
FileImportFacts read_file_import_facts(std::string_view target, py::handle source, py::handle parsed) {
    FileImportFacts facts;
    py::handle tree = parsed;
    // An unreadable file counts as empty source.
    SyntaxTree empty;
    if (!source.ptr()) {
        empty = parse_module(text("")).tree;
        tree = empty;
    }
    // A null tree means the parse failed. The facts are returned with `walked` still false.
    if (!tree) return facts;
    // A discardable host error returns a fresh FileImportFacts, so imports collected before the
    // failure are dropped and not passed on half-filled. Any other host error propagates to the
    // caller.
    try {
        facts.imports = collect_import_facts(tree);
        // A target that is not found still counts as walked: the facts then hold the imports, with
        // no signature names and no definition import name.
        if (std::optional<FoundDefinition> found = find_function_node(tree, target)) {
            collect_signature_names(found->node, facts.signature_names);
            facts.definition_import_name = std::move(found->import_name);
        }
    } catch (HostError& e) {
        if (!is_discardable(e)) throw;
        return FileImportFacts{};
    }
    // Set only after both walks have finished without error. resolve_file_imports relies on this
    // flag to choose between the full result and failure_result.
    facts.walked = true;
    return facts;
}

// The context (root, package, file path) is derived from the file path alone. Its file-system
// questions are the ones that walk_interruptibly routes through the held working directory.
json resolve_file_imports(std::string_view file_path, std::string_view target, const FileImportFacts& facts) {
    ImportAnalysisContext context = make_import_analysis_context(file_path);
    if (!facts.walked) return failure_result(context);
    json file_imports = import_records(context, facts.imports);
    std::vector<std::string> required = required_import_statements(context, target, facts, file_imports);
    json local = json::array(), stdlib = json::array(), external = json::array();
    // Each key lands in exactly one list. is_local is checked before is_stdlib, and any value that
    // is not boolean true falls through, so a record that is neither local nor standard-library
    // counts as external.
    for (auto it = file_imports.begin(); it != file_imports.end(); ++it) {
        const json& record = it.value();
        if (record.at("is_local") == true) local.push_back(it.key());
        else if (record.at("is_stdlib") == true) stdlib.push_back(it.key());
        else external.push_back(it.key());
    }
    json result = json::object();
    result["project_root"] = unicode::lossy_utf8(context.root);
    result["file_package_path"] = context.package;
    result["file_imports"] = std::move(file_imports);
    result["local_modules"] = std::move(local);
    result["stdlib_modules"] = std::move(stdlib);
    result["external_modules"] = std::move(external);
    // The vector of strings converts to a JSON array of strings. It is already sorted and free of
    // repeats.
    result["method_required_imports"] = std::move(required);
    return result;
}

// The order of steps matters. The working directory is taken first, so the read and every later
// walk question resolve relative paths against the same held directory. The read and the parse run
// before the walk because they need the interpreter lock.
json analyze_file_imports(std::string_view file_path, std::string_view target) {
    fs::WorkingDirectory cwd = fs::working_directory();
    ReadResult read = read_source_file(file_path, cwd);
    // An unread file is parsed as empty text here. read_file_import_facts also treats a null
    // source as empty, so both paths describe the same empty module.
    SyntaxTree tree = parse_module(read.text ? read.text : text("")).tree;
    FileImportFacts facts = read_file_import_facts(target, read.text, tree);
    json result;
    // No interrupt check is given. walk_interruptibly serves here to bind the walk's file-system
    // questions to `cwd`, and its return value is not consulted.
    fs::walk_interruptibly(cwd, {}, [&] { result = resolve_file_imports(file_path, target, facts); });
    return result;
}

// Reads relative to the descriptor that locate returns, not by path text, so a rename or chdir
// after the working directory was taken does not change which file is read.
ReadResult read_source_file(std::string_view file_path, fs::WorkingDirectory& cwd) {
    fs::WorkingDirectory::Location at = cwd.locate(file_path);
    // An empty rest means the path names the located directory itself, and "." reads that
    // directory relative to its own descriptor.
    if (at.error == 0) return read_source_file_at(at.dir, at.rest.empty() ? "." : at.rest);
    ReadResult unread;
    // A path that names nothing leaves the text unset and records only the error text, which
    // analyze_file_imports then treats as empty source.
    unread.error = os_error_text(at.error);
    return unread;
}

}  // namespace qv
